#pragma once
// The encoding part of the ffmpeg command line: the device target spelled as one encoder's
// options. Every preset gives H.264 at the target's profile and level, 4:2:0, AAC-LC at the
// target's rate and channels, and an MP4 with its index at the front; only the video group
// differs.
#include "converter/target.h"

#include <string>
#include <vector>

namespace vidmora::converter {

struct Preset {
    std::vector<std::string> VideoArgs;
    std::vector<std::string> AudioArgs;
    std::vector<std::string> MuxArgs;
    std::vector<std::string> InputArgs;  // before -i, e.g. {"-vaapi_device", "/dev/dri/renderD128"}
    std::vector<std::string>
        EncoderFilters;             // appended last to the video filter chain, e.g. {"format=nv12", "hwupload"}
    Target target = kDeviceTarget;  // what the groups above spell
};

// x264 at constant quality. The hardware presets are hardware_encoder.h's.
Preset DefaultPreset();

// "-vf" and the chain: the source's filters, then the encoder's own (which hand frames to its
// device, so nothing may follow them); nothing when both are empty.
std::vector<std::string> videoFilterArgs(const std::vector<std::string>& filters,
                                         const std::vector<std::string>& encoderFilters);

// The AAC-LC group for the target's audio, and the MP4 group: every preset's.
std::vector<std::string> aacArgs(const AudioTarget& audio);
std::vector<std::string> mp4Args();

}  // namespace vidmora::converter
