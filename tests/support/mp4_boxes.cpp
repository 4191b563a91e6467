/*
 * Lists the four-character types of an MP4's outermost boxes in file order by hopping from one
 * size field to the next.
 */
#include "support/mp4_boxes.h"

#include "support/temp_dir.h"

#include <cstdint>

namespace vidmora::testsupport {

namespace {
std::uint64_t bigEndian(std::string_view data, std::size_t at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | static_cast<std::uint8_t>(data[at + i]);
    return value;
}
}  // namespace

std::vector<std::string> mp4TopLevelBoxes(std::string_view data) {
    std::vector<std::string> boxes;
    std::size_t at = 0;
    // at stays within the data, so this unsigned subtraction cannot wrap.
    while (data.size() - at >= 8) {
        std::uint64_t size = bigEndian(data, at, 4);
        boxes.emplace_back(data.substr(at + 4, 4));
        std::uint64_t header = 8;
        // Size 1 means that a 64-bit size follows the type, making the header 16 bytes.
        if (size == 1) {
            if (data.size() - at < 16) break;
            size = bigEndian(data, at + 8, 8);
            header = 16;
        }
        if (size == 0) break;  // the last box, up to the end of the file
        // A truncated box ends the walk, yet its type is already listed.
        if (size < header || size > data.size() - at) break;
        at += static_cast<std::size_t>(size);
    }
    return boxes;
}

std::vector<std::string> mp4TopLevelBoxesOfFile(const std::filesystem::path& path) {
    return mp4TopLevelBoxes(readFile(path));
}

}  // namespace vidmora::testsupport
