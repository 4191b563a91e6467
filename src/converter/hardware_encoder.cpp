/*
 * Finds a hardware H.264 encoder that really works on this machine and turns it into a conversion
 * preset. Each candidate is tried by having ffmpeg encode one generated frame under a time limit;
 * the first success wins and the other outcomes are kept as refusals. Outside macOS the choice is
 * made once per process and shared by all callers, with one caller probing while the rest wait.
 * When no candidate works, the default preset is used.
 */
#include "converter/hardware_encoder.h"

#include "base/process.h"
#include "base/trim.h"
#include "converter/bin.h"
#include "converter/log_tag.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vidmora::converter {

namespace {

// A render node number, or nullopt for any other name.
std::optional<unsigned> renderNodeNumber(std::string_view name) {
    constexpr std::string_view prefix = "renderD";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    name.remove_prefix(prefix.size());
    unsigned n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    // The whole rest of the name must be a number: "renderD128" gives 128, while "renderD12x"
    // stops early and is refused. A number too large for unsigned is refused too.
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return n;
}

// ffmpeg prefixes its complaints with the context that raised them ("[h264_nvenc @ 0x...] ",
// sometimes twice); the reason reads better without.
std::string_view withoutContextTags(std::string_view line) {
    while (line.starts_with('[')) {
        size_t close = line.find("] ");
        // A bracket that is never closed is part of the message, so the line is kept as it stands.
        if (close == std::string_view::npos) break;
        line.remove_prefix(close + 2);
    }
    return line;
}

// The first line that is not blank is taken, because later ones tend to be consequences of the
// first error.
std::string firstComplaint(std::string_view stderrText) {
    while (!stderrText.empty()) {
        size_t nl = stderrText.find('\n');
        std::string_view line = stderrText.substr(0, nl);
        stderrText = nl == std::string_view::npos ? std::string_view{} : stderrText.substr(nl + 1);
        line = withoutContextTags(trimAsciiSpace(line));
        if (!line.empty()) return std::string(line);
    }
    return {};
}

// Encodes a single generated black frame with the encoder's real device, filter and codec
// arguments and throws the result away. A missing driver or device shows up without needing a
// source file.
std::vector<std::string> probeArgs(const HardwareEncoder& encoder) {
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-v", "error"};
    args.insert(args.end(), encoder.inputArgs.begin(), encoder.inputArgs.end());
    // 720p because some encoders refuse tiny pictures that no real source has.
    args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=black:s=1280x720:r=25", "-frames:v", "1"});
    auto filters = videoFilterArgs({}, encoder.encoderFilters);
    args.insert(args.end(), filters.begin(), filters.end());
    args.insert(args.end(), encoder.videoArgs.begin(), encoder.videoArgs.end());
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
}

}  // namespace

// Levels are given as each encoder's option parser reads them: h264_vaapi knows "4" but
// would take "4.0" as level_idc 4, and h264_qsv has only the generic number (level_idc 40).
HardwareEncoder vaapiEncoder(const std::string& renderNode, const Target& target) {
    // Level 40 becomes "4", while 41 goes through levelName.
    const std::string level = target.level % 10 == 0 ? fmt::format("{}", target.level / 10) : levelName(target.level);
    // The device argument names the GPU that hwupload sends frames to. The conversion to nv12 has
    // to come before the upload, as it works on frames in main memory.
    return {
        "h264_vaapi on " + renderNode,
        {"-vaapi_device", renderNode},
        {"format=nv12", "hwupload"},
        {"-c:v", "h264_vaapi", "-profile:v", std::string(target.profile), "-level", level, "-b:v", "5M"},
        target,
    };
}

// No device or filter is needed, because this encoder takes frames from main memory and uploads
// them itself.
HardwareEncoder nvencEncoder(const Target& target) {
    return {"h264_nvenc",
            {},
            {},
            {"-c:v", "h264_nvenc", "-profile:v", std::string(target.profile), "-level", levelName(target.level), "-b:v",
             "5M", "-pix_fmt", "yuv420p"},
            target};
}

HardwareEncoder qsvEncoder(const Target& target) {
    return {"h264_qsv",
            {},
            {},
            {"-c:v", "h264_qsv", "-profile:v", std::string(target.profile), "-level", fmt::format("{}", target.level),
             "-b:v", "5M", "-pix_fmt", "nv12"},
            target};
}

std::vector<std::string> renderNodes(const std::string& driDir) {
    std::vector<std::pair<unsigned, std::string>> found;
    std::error_code ec;
    // A folder that is missing or unreadable sets ec and ends the loop, which leaves the list
    // empty or cut short instead of throwing.
    for (std::filesystem::directory_iterator it(driDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (auto n = renderNodeNumber(name)) found.emplace_back(*n, it->path().string());
    }
    // Sorted by number and not by text, which would put "renderD1000" before "renderD128". The
    // order matters because the first node that works is chosen.
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    nodes.reserve(found.size());
    for (auto& [n, path] : found) nodes.push_back(std::move(path));
    return nodes;
}

// Succeeds only when ffmpeg exits cleanly within limit. Blocks the calling thread until the child
// has ended.
Result<void> probeEncoder(const std::string& ffmpeg, const HardwareEncoder& encoder, std::chrono::milliseconds limit,
                          std::stop_token cancel) {
    // The child takes one stop token but has two reasons to be killed, the caller's cancel and the
    // deadline, so both are routed through this source.
    std::stop_source kill;
    // If cancel was already requested, the callback runs right here and the child gets a token
    // that is already stopped.
    std::stop_callback onCancel(cancel, [&kill] { kill.request_stop(); });
    auto child = ChildProcess::start({
        .program = ffmpeg,
        .args = probeArgs(encoder),
        .stdoutMode = OutputMode::Discard,
        .stderrMode = ErrorOutputMode::Capture,
        .cancel = kill.get_token(),
    });
    if (!child) return fail(child.error());

    std::atomic<bool> timedOut = false;
    Result<void> status;
    {
        // Stopped when the probe has ended, before or after the limit.
        std::jthread deadline([&](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // Nothing notifies this variable; the wait ends by the stop request or by the limit.
            // The constant false predicate keeps a spurious wakeup from counting as a timeout.
            cv.wait_for(lock, stop, limit, [] { return false; });
            if (!stop.stop_requested()) {
                timedOut = true;
                kill.request_stop();
            }
        });
        // Leaving the block asks the deadline thread to stop and joins it. A quick probe therefore
        // does not wait out the limit, and timedOut is final when it is read below.
        status = child->wait();
    }
    // Checked before the status, because a killed child also reports failure and that would hide
    // the real reason. The caller's cancel takes precedence over the timeout.
    if (cancel.stop_requested()) return fail("cancelled");
    if (timedOut) {
        return fail(fmt::format("no answer within {} s", std::chrono::duration<double>(limit).count()));
    }
    if (!status) {
        std::string said = firstComplaint(child->stderrText());
        // ffmpeg's first complaint says more than an exit code; the process error is used alone
        // only when ffmpeg printed nothing. The cause is kept either way.
        return fail(said.empty() ? Error(status.error().message(), status.error()) : Error(said, status.error()));
    }
    return ok();
}

// Tries VAAPI on each render node, then NVENC, then Quick Sync. After a cancel the result is
// incomplete, so the caller must check the token before relying on it.
EncoderChoice chooseHardwareEncoder(const std::string& ffmpeg, const std::vector<std::string>& renderNodes,
                                    std::chrono::milliseconds limit, std::stop_token cancel) {
    EncoderChoice choice;
    std::vector<HardwareEncoder> candidates;
    // Without a node there is no VAAPI candidate to fail, so the refusal is entered by hand to
    // keep the description complete.
    if (renderNodes.empty()) choice.refusals.push_back({"h264_vaapi", "no render device"});
    candidates.reserve(renderNodes.size() + 2);
    for (const auto& node : renderNodes) candidates.push_back(vaapiEncoder(node));
    candidates.push_back(nvencEncoder());
    candidates.push_back(qsvEncoder());

    for (auto& candidate : candidates) {
        if (cancel.stop_requested()) break;
        auto probed = probeEncoder(ffmpeg, candidate, limit, cancel);
        if (probed) {
            choice.encoder = std::move(candidate);
            return choice;
        }
        choice.refusals.push_back({candidate.label, probed.error().message()});
    }
    return choice;
}

// Refusals are joined in the order they were tried, as in "h264_vaapi: no render device;
// h264_nvenc: ...".
std::string describeChoice(const EncoderChoice& choice) {
    if (choice.encoder) return "hardware H.264 encoder: " + choice.encoder->label;
    std::string why;
    for (const auto& r : choice.refusals) why += (why.empty() ? "" : "; ") + r.label + ": " + r.reason;
    return "no hardware H.264 encoder usable (" + why + "); using libx264";
}

namespace {
// Guards machineChoice and probing. It is not held during the probe itself.
std::mutex choiceMutex;
std::condition_variable_any choiceMade;
std::optional<EncoderChoice> machineChoice;  // set once, never changed afterwards
// True while one caller probes without the lock; the others wait for it to turn false.
bool probing = false;
}  // namespace

// The pointer refers to the shared choice and stays valid once given out, because that choice is
// never replaced.
Result<const EncoderChoice*> machineHardwareEncoder(std::stop_token cancel) {
    std::unique_lock lock(choiceMutex);
    // The wait returns false only when cancel arrives while another caller is still probing. A
    // choice already made is returned even to a cancelled caller.
    if (!choiceMade.wait(lock, cancel, [] { return machineChoice || !probing; }))
        return fail("hardware encoder: cancelled");
    if (machineChoice) return &*machineChoice;
    probing = true;
    // Probing can take seconds for each candidate. Releasing the lock lets the waiting callers
    // still react to their own cancel.
    lock.unlock();
    // Generous for a loaded machine: a probe normally answers in well under a second.
    EncoderChoice c = chooseHardwareEncoder(FFmpegPath(), renderNodes("/dev/dri"), std::chrono::seconds(8), cancel);
    lock.lock();
    probing = false;
    // Waiters cannot run before this function gives up the lock, so they see the stored choice.
    // After a cancel they find none, and the first to wake becomes the next to probe.
    choiceMade.notify_all();
    // A cut-short choice says nothing about the machine; the next caller probes again.
    if (cancel.stop_requested()) return fail("hardware encoder: cancelled");
    engineLog("{}", describeChoice(c));
    machineChoice = std::move(c);
    return &*machineChoice;
}

// A null encoder means none was usable and gives the default preset. Otherwise the encoder's
// arguments are copied, so the preset does not depend on the encoder's lifetime.
Preset hardwarePresetFor(const HardwareEncoder* encoder) {
    if (!encoder) return DefaultPreset();
    return {encoder->videoArgs, aacArgs(encoder->target.audio), mp4Args(),
            encoder->inputArgs, encoder->encoderFilters,        encoder->target};
}

Result<Preset> HardwarePreset(std::stop_token cancel) {
#ifdef __APPLE__
    // VideoToolbox is used without a probe, and -allow_sw 1 lets it fall back to its software
    // encoder when the hardware one is unavailable.
    const Target& t = kDeviceTarget;
    return {{"-c:v", "h264_videotoolbox", "-profile:v", std::string(t.profile), "-level", levelName(t.level), "-b:v",
             "5M", "-pix_fmt", "yuv420p", "-allow_sw", "1"},
            aacArgs(t.audio),
            mp4Args(),
            {},
            {},
            t};
#else
    auto choice = machineHardwareEncoder(std::move(cancel));
    if (!choice) return fail(choice.error());
    // Finding no encoder is not an error here; only a cancelled search fails.
    return hardwarePresetFor((*choice)->encoder ? &*(*choice)->encoder : nullptr);
#endif
}

}  // namespace vidmora::converter
