// ffmpeg's progress file: the backwards search agrees with a plain forward reading.
#include "check.h"
#include "converter/watcher.h"

#include <limits>

namespace {

// The last "out_time_ms=" followed by a digit, its digits read with saturation; -1 for none.
std::int64_t forwardReading(std::string_view text) {
    constexpr std::string_view key = "out_time_ms=";
    std::int64_t found = -1;
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        std::size_t i = at + key.size();
        if (i >= text.size() || text[i] < '0' || text[i] > '9') continue;
        std::int64_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            int digit = text[i] - '0';
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
                value = std::numeric_limits<std::int64_t>::max();
                break;
            }
            value = value * 10 + digit;
        }
        found = value;
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(vidmora::converter::parseProgressOutTimeMs(text) == forwardReading(text));
    return 0;
}
