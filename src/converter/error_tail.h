#pragma once
// The few lines of ffmpeg's standard error that tell a user why a run failed. ffmpeg ends a
// failed run with its version banner, encoder statistics and "Conversion failed!" around the
// one line that matters ("No space left on device", "Permission denied", "Unknown encoder").
#include <cstddef>
#include <string>
#include <string_view>

namespace vidmora::converter {

// How much of ffmpeg's standard error is kept: the end of it is all the error text needs.
inline constexpr std::size_t kErrorTailBytes = std::size_t{64} * 1024;

// "" for empty stderr; else "\nLast ffmpeg output: " and up to 5 lines joined with " | ":
// the last lines that explain a failure when there are such, else the last lines. Banner,
// statistics and progress lines are left out; of a line rewritten with carriage returns
// only what a terminal would show is taken.
std::string ffmpegErrorTail(std::string_view stderrText);

}  // namespace vidmora::converter
