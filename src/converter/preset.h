#pragma once
// The encoding part of the ffmpeg command line. Both presets give H.264 High 4.0 4:2:0,
// AAC-LC stereo 48 kHz and an MP4 with its index at the front; only the video group differs.
#include <string>
#include <vector>

namespace vidmora::converter {

struct HardwareEncoder;

struct Preset {
    std::vector<std::string> VideoArgs;
    std::vector<std::string> AudioArgs;
    std::vector<std::string> MuxArgs;
    std::vector<std::string> InputArgs;  // before -i, e.g. {"-vaapi_device", "/dev/dri/renderD128"}
    std::vector<std::string>
        EncoderFilters;  // appended last to the video filter chain, e.g. {"format=nv12", "hwupload"}
};

// x264 at constant quality.
Preset DefaultPreset();
// The machine's video hardware at a fixed bit rate. macOS: VideoToolbox, which itself falls
// back to its software encoder. Linux: the first hardware encoder that works here
// (machineHardwareEncoder(), probed on the first call), else the software preset.
Preset HardwarePreset();
// The hardware preset for a given encoder; the software preset for none.
Preset hardwarePresetFor(const HardwareEncoder* encoder);

}  // namespace vidmora::converter
