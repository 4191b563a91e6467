#pragma once
// Whether a source's stream already is what the target asks for, so that it can be copied
// into the MP4 as it is: seconds instead of a full encode, and no generation loss.
// Pure functions of the probe and the target; no ffmpeg is run here.
#include "converter/probe.h"
#include "converter/target.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vidmora::converter {

struct Fit {
    bool fits = false;
    // When it fits, what the stream is ("h264 High 4.0 1280x720 yuv420p"); otherwise the
    // first reason it does not ("level 5.1 > 4.0").
    std::string reason;
};

// The video fits when it is H.264 High, Main or Constrained Baseline at a level no higher
// than the target's, within the limits of the level it is labelled with (picture size, rate,
// reference frames), 8-bit 4:2:0, progressive, SDR BT.709 or untagged, upright, with even
// sides that fit the target's frame box, and an average bit rate under that level's maximum.
// limits are the target's (limitsOf); without them nothing fits. containerBitRate stands in
// when the stream does not state its own.
Fit videoFits(const VideoStream& v, const Target& target, const std::optional<LevelLimits>& limits,
              std::int64_t containerBitRate = 0);

// The audio fits when it is AAC-LC at the target's sample rate and channels.
Fit audioFits(const AudioStream& a, const AudioTarget& target = kDeviceTarget.audio);

}  // namespace vidmora::converter
