#include "converter/preset.h"

#include <fmt/format.h>

namespace vidmora::converter {

namespace {

std::vector<std::string> x264Args(const Target& t) {
    return {"-c:v",   "libx264",          "-pix_fmt", "yuv420p", "-profile:v", std::string(t.profile),
            "-level", levelName(t.level), "-preset",  "medium",  "-crf",       "20"};
}

}  // namespace

std::vector<std::string> videoFilterArgs(const std::vector<std::string>& filters,
                                         const std::vector<std::string>& encoderFilters) {
    std::string chain;
    for (const auto* group : {&filters, &encoderFilters}) {
        for (const auto& f : *group) chain += (chain.empty() ? "" : ",") + f;
    }
    if (chain.empty()) return {};
    return {"-vf", chain};
}

std::vector<std::string> aacArgs(const AudioTarget& audio) {
    return {"-c:a",       "aac",
            "-profile:a", "aac_low",
            "-b:a",       fmt::format("{}k", audio.bitRateKbps),
            "-ar",        fmt::format("{}", audio.sampleRate),
            "-ac",        fmt::format("{}", audio.channels)};
}

// The MP4 keeps the source's timeline: a B-frame stream's first decoding time lies before its
// first picture, and the muxer's edit list carries that; shifting it to zero (make_zero) would
// show the whole picture later, by the reorder delay (seconds for a slideshow). A copied
// edit list is kept the same way. A camera's timecode track is none of what the device plays.
std::vector<std::string> mp4Args() {
    return {"-movflags", "+faststart", "-avoid_negative_ts", "disabled", "-write_tmcd", "0", "-y"};
}

Preset DefaultPreset() {
    return {x264Args(kDeviceTarget), aacArgs(kDeviceTarget.audio), mp4Args(), {}, {}, kDeviceTarget};
}

}  // namespace vidmora::converter
