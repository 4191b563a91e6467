// Reports what the engine sees from inside its own process. Used by the tests, which copy,
// link and run it with a chosen PATH.
//
//   converter_probe_tool paths              -> ffmpeg=..., ffprobe=..., bundled=..., agreed=...
//   converter_probe_tool convert FILE DIR   -> video=... / vtt=... or error=...
//   converter_probe_tool hardware           -> agreed=..., video=<the hardware preset's video group>
#include "converter/bin.h"
#include "converter/conversion.h"
#include "converter/hardware_encoder.h"
#include "converter/preset.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace conv = vidmora::converter;

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "paths") {
        // Several threads ask at once before any search has run; all must get one answer.
        std::vector<std::string> seen(8);
        {
            std::vector<std::jthread> threads;
            for (auto& s : seen) threads.emplace_back([&s] { s = conv::FFprobePath(); });
        }
        bool agreed = true;
        for (const auto& s : seen) agreed = agreed && s == seen.front();
        std::printf("ffmpeg=%s\nffprobe=%s\nbundled=%s\nagreed=%s\n", conv::FFmpegPath().c_str(),
                    conv::FFprobePath().c_str(), conv::UsingBundledFFmpeg() ? "true" : "false",
                    agreed ? "true" : "false");
        return 0;
    }
    if (mode == "convert" && argc == 4) {
        auto out = conv::convertToMP4({}, argv[2], std::string(argv[3]), conv::DefaultPreset(), {});
        if (!out) {
            std::printf("error=%s\n", out.error().message().c_str());
            return 1;
        }
        std::printf("video=%s\nvtt=%s\n", out->videoPath.c_str(), out->vttPath.c_str());
        return 0;
    }
    if (mode == "hardware") {
        // Concurrent first callers, as conversions started together would be.
        std::vector<conv::Preset> seen(4);
        {
            std::vector<std::jthread> threads;
            for (auto& s : seen) threads.emplace_back([&s] { s = *conv::HardwarePreset(); });
        }
        bool agreed = true;
        for (const auto& s : seen) agreed = agreed && s.VideoArgs == seen.front().VideoArgs;
        std::string video;
        for (const auto& a : seen.front().VideoArgs) video += (video.empty() ? "" : " ") + a;
        std::printf("agreed=%s\nvideo=%s\n", agreed ? "true" : "false", video.c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: converter_probe_tool paths | convert FILE DIR | hardware\n");
    return 2;
}
