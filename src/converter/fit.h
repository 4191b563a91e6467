#pragma once
// Whether a source's stream already is what the preset would make of it, so that it can be
// copied into the MP4 as it is: seconds instead of a full encode, and no generation loss.
// Pure functions of the probe and the preset; no ffmpeg is run here.
#include "converter/preset.h"
#include "converter/probe.h"

#include <cstdint>
#include <string>

namespace vidmora::converter {

struct Fit {
    bool fits = false;
    // When it fits, what the stream is ("h264 High 4.0 1280x720 yuv420p"); otherwise the
    // first reason it does not ("level 5.1 > 4.0").
    std::string reason;
};

// The video fits when it is H.264 High, Main or Constrained Baseline at a level no higher
// than the preset's, within the limits of the level it is labelled with (picture size, rate,
// reference frames), 8-bit 4:2:0, progressive, SDR BT.709 or untagged, upright, with even
// sides that fit the preset's level, and an average bit rate under that level's maximum.
// containerBitRate stands in when the stream does not state its own.
Fit videoFits(const VideoStream& v, const Preset& preset, std::int64_t containerBitRate = 0);

// The audio fits when it is AAC-LC, 48 kHz, stereo.
Fit audioFits(const AudioStream& a);

}  // namespace vidmora::converter
