#include "converter/preset.h"

#include "converter/hardware_encoder.h"

namespace vidmora::converter {

namespace {

std::vector<std::string> audioArgs() {
    return {"-c:a", "aac", "-profile:a", "aac_low", "-b:a", "192k", "-ar", "48000", "-ac", "2"};
}

std::vector<std::string> muxArgs() { return {"-movflags", "+faststart", "-avoid_negative_ts", "make_zero", "-y"}; }

}  // namespace

Preset DefaultPreset() {
    return {
        {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "high", "-level", "4.0", "-preset", "medium", "-crf",
         "20"},
        audioArgs(),
        muxArgs(),
        {},
        {},
    };
}

Preset hardwarePresetFor(const HardwareEncoder* encoder) {
    if (!encoder) return DefaultPreset();
    return {encoder->videoArgs, audioArgs(), muxArgs(), encoder->inputArgs, encoder->encoderFilters};
}

Preset HardwarePreset() {
#ifdef __APPLE__
    return {
        {"-c:v", "h264_videotoolbox", "-profile:v", "high", "-level", "4.0", "-b:v", "5M", "-pix_fmt", "yuv420p",
         "-allow_sw", "1"},
        audioArgs(),
        muxArgs(),
        {},
        {},
    };
#else
    const auto& choice = machineHardwareEncoder();
    return hardwarePresetFor(choice.encoder ? &*choice.encoder : nullptr);
#endif
}

}  // namespace vidmora::converter
