#pragma once
// What the device plays, in one record: every preset and hardware encoder spells it as its own
// options, and the adaptation and the fast path judge sources against it. Changing the device
// means changing kDeviceTarget.
#include "converter/levels.h"

#include <optional>
#include <string_view>

namespace vidmora::converter {

// AAC-LC, which every encoder here writes.
struct AudioTarget {
    int sampleRate;
    int channels;
    int bitRateKbps;
};

struct Target {
    std::string_view profile;  // H.264 profile as the encoders' -profile:v takes it: "high"
    int level;                 // level_idc, as ffprobe reports it: 40 for 4.0
    // The frame box is the level's (LevelLimits::boxLong x boxShort): 1920x1080 at 4.0.
    AudioTarget audio;
};

inline constexpr Target kDeviceTarget{
    .profile = "high",
    .level = 40,
    .audio = {.sampleRate = 48000, .channels = 2, .bitRateKbps = 192},
};

// The target's level limits for its profile; none when the table does not know the level.
inline std::optional<LevelLimits> limitsOf(const Target& target) { return levelLimits(target.level, target.profile); }

}  // namespace vidmora::converter
