#pragma once
// A poster: one JPEG still of a video, 320 px wide, upright and in its display aspect, taken
// at the first key frame after about a tenth of the video (short clips: their first frame),
// HDR tone-mapped as conversions do. ffprobe and ffmpeg run as child processes from argument
// vectors, and the whole job is killed when it passes its time limit.
#include "converter/probe.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vidmora::server {

inline constexpr int kPosterWidth = 320;
inline constexpr std::chrono::milliseconds kPosterTimeLimit{10'000};
// Clips shorter than this have their first frame as poster: a tenth in is barely past it.
inline constexpr double kShortClipSeconds = 10;

// The programs a poster is made with; empty names mean the ones conversions use.
struct PosterTools {
    std::string ffmpeg;
    std::string ffprobe;
};

enum class PosterFailure {
    NoPicture,  // the file has no video stream or cannot be decoded: the same every time
    TimedOut,   // killed at the time limit
    Failed,     // the tools could not be started or the still not written: may pass
};

struct PosterError {
    PosterFailure kind;
    std::string message;
};

// Where the still is taken: nullopt for the first frame, else seconds into the video.
std::optional<double> posterSeekSeconds(const converter::SourceInfo& source);

// ffmpeg's arguments for the still of `video` (a stream of `source`) written as JPEG to
// `output`, seeking to `seek` when given.
std::vector<std::string> posterArgs(const std::string& input, const converter::VideoStream& video,
                                    std::optional<double> seek, const std::string& output);

// Writes the poster of `input` to `output` (a new file, replaced when it exists).
std::expected<void, PosterError> makePoster(const std::string& input, const std::string& output,
                                            const PosterTools& tools,
                                            std::chrono::milliseconds limit = kPosterTimeLimit);

}  // namespace vidmora::server
