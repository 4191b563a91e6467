#pragma once
// Which hardware H.264 encoder this machine's ffmpeg can really use (Linux: VA-API, NVENC,
// Quick Sync). ffmpeg lists these encoders whether or not a device stands behind them, so
// each candidate is tried with a one-frame encode of a generated picture.
#include "base/error.h"
#include "converter/preset.h"
#include "converter/target.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vidmora::converter {

// One encoder's part of the command line: the target's profile and level, 4:2:0 at 5 Mbit/s.
struct HardwareEncoder {
    std::string label;                        // for log lines, e.g. "h264_vaapi on /dev/dri/renderD128"
    std::vector<std::string> inputArgs;       // before -i
    std::vector<std::string> encoderFilters;  // last in the video filter chain
    std::vector<std::string> videoArgs;       // from -c:v on
    Target target = kDeviceTarget;            // what videoArgs spell
};

// Each spells the target as its own option parser reads it.
HardwareEncoder vaapiEncoder(const std::string& renderNode, const Target& target = kDeviceTarget);
HardwareEncoder nvencEncoder(const Target& target = kDeviceTarget);
HardwareEncoder qsvEncoder(const Target& target = kDeviceTarget);

// The renderD<N> entries of driDir (normally /dev/dri), full paths in the order of N.
std::vector<std::string> renderNodes(const std::string& driDir);

// Encodes one generated frame to nowhere with the encoder's own arguments. The failure
// names the first thing ffmpeg complained about; a probe still running after `limit` is
// killed (a hung driver must not hang a conversion).
// Cancelling `cancel` kills the probe at once ("cancelled").
Result<void> probeEncoder(const std::string& ffmpeg, const HardwareEncoder& encoder, std::chrono::milliseconds limit,
                          std::stop_token cancel = {});

struct EncoderRefusal {
    std::string label;
    std::string reason;
};

struct EncoderChoice {
    std::optional<HardwareEncoder> encoder;  // empty: no hardware encoder works here
    std::vector<EncoderRefusal> refusals;    // the candidates tried before it, in order
};

// VA-API on each render node in turn, then NVENC, then Quick Sync; the first that works wins.
// Cancelling `cancel` ends the probing at once, with the choice incomplete.
EncoderChoice chooseHardwareEncoder(const std::string& ffmpeg, const std::vector<std::string>& renderNodes,
                                    std::chrono::milliseconds limit, std::stop_token cancel = {});

// The one log line that reports a choice.
std::string describeChoice(const EncoderChoice& choice);

// The choice for this machine: made by the first call whose probes run to their end (about a
// second), logged once, and kept for the life of the process. Concurrent callers wait for it.
// Cancelling `cancel` ends the call at once, killing its probe: a window closed during the
// first hardware conversion must not wait for the probes' limits. The next call probes again.
Result<const EncoderChoice*> machineHardwareEncoder(std::stop_token cancel);

// The hardware preset for a given encoder; the software preset for none.
Preset hardwarePresetFor(const HardwareEncoder* encoder);

// The machine's video hardware at a fixed bit rate. macOS: VideoToolbox, which itself falls
// back to its software encoder. Linux: the first hardware encoder that works here
// (machineHardwareEncoder(), probed on the first call), else the software preset.
// Fails only when cancelled while the encoders are probed.
Result<Preset> HardwarePreset(std::stop_token cancel = {});

}  // namespace vidmora::converter
