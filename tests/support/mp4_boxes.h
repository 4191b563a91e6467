#pragma once
// The outline of an MP4 (ISO base media) file, for checks such as "the index comes first".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::testsupport {

// Top-level box types in file order, walked by their size headers: a 32-bit size, or 1 and a
// 64-bit size after the type, or 0 for a box that runs to the end. A truncated or malformed
// box ends the walk after its type is listed.
std::vector<std::string> mp4TopLevelBoxes(std::string_view data);
std::vector<std::string> mp4TopLevelBoxesOfFile(const std::filesystem::path& path);

}  // namespace vidmora::testsupport
