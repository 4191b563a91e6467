#include "converter/hardware_encoder.h"

#include "base/process.h"
#include "converter/preset.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

namespace conv = vidmora::converter;
using namespace std::chrono_literals;
using fixtures::TempDir;
using fixtures::writeFile;

namespace {

// An ffmpeg stand-in that answers each probe as its `answers` file says, keyed by encoder
// ("h264_nvenc") or encoder@device ("h264_vaapi@/dev/dri/renderD128"): "ok", "hang", or a
// text that it prints to standard error before failing. Anything unlisted fails the way a
// machine without the device does. Each call is recorded in `calls` as "key pid".
constexpr std::string_view kStandIn = R"(#!/bin/sh
here=$(dirname "$0")
enc= dev= prev=
for a in "$@"; do
  case $prev in
    -c:v) enc=$a ;;
    -vaapi_device) dev=$a ;;
  esac
  prev=$a
done
key=$enc${dev:+@$dev}
echo "$key $$" >> "$here/calls"
answer=$(awk -v k="$key" 'index($0, k "=") == 1 { print substr($0, length(k) + 2); exit }' "$here/answers")
case $answer in
  ok) exit 0 ;;
  hang) exec sleep 60 ;;
  "") echo "[AVHWDeviceContext @ 0x55d0c0ffee00] No VA display found for device $dev." >&2; exit 1 ;;
  *) printf '%b\n' "$answer" >&2; exit 1 ;;
esac
)";

struct StandIn {
    TempDir dir;
    std::string ffmpeg = dir / "ffmpeg";
    explicit StandIn(const std::string& answers) {
        writeFile(ffmpeg, kStandIn, 0755);
        writeFile(dir / "answers", answers);
        writeFile(dir / "calls", "");
    }
    // The keys probed, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> keys;
        std::istringstream in(fixtures::readFile(dir / "calls"));
        for (std::string key, pid; in >> key >> pid;) keys.push_back(key);
        return keys;
    }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        std::istringstream in(fixtures::readFile(dir / "calls"));
        for (std::string key; in >> key;) {
            pid_t pid;
            in >> pid;
            out.push_back(pid);
        }
        return out;
    }
};

const std::string kNode0 = "/dev/dri/renderD128";
const std::string kNode1 = "/dev/dri/renderD129";
const std::string kNoCuda =
    "[h264_nvenc @ 0x55e8d1ce99c0] Cannot load libcuda.so.1\\n"
    "Error initializing output stream 0:0 -- Error while opening encoder";
const std::string kNoMfx = "[h264_qsv @ 0x55b65a13f9c0] Error initializing an internal MFX session: unsupported (-3)";

}  // namespace

TEST(HardwareEncoderChoice, FirstWorkingEncoderInOrderElseSoftwareWithEveryReason) {
    struct Case {
        const char* name;
        std::string answers;
        std::vector<std::string> nodes;
        std::vector<std::string> probed;
        std::string logLine;
    };
    const std::string nvencFails = "h264_nvenc=" + kNoCuda + "\n";
    const std::string qsvFails = "h264_qsv=" + kNoMfx + "\n";
    const std::string noVa0 = "h264_vaapi on " + kNode0 + ": No VA display found for device " + kNode0 + ".";
    const std::vector<Case> cases{
        {"no hardware at all",
         nvencFails + qsvFails,
         {},
         {"h264_nvenc", "h264_qsv"},
         "no hardware H.264 encoder usable (h264_vaapi: no render device; h264_nvenc: Cannot load libcuda.so.1; "
         "h264_qsv: Error initializing an internal MFX session: unsupported (-3)); using libx264"},
        {"render nodes without a VA driver",
         nvencFails + qsvFails,
         {kNode0, kNode1},
         {"h264_vaapi@" + kNode0, "h264_vaapi@" + kNode1, "h264_nvenc", "h264_qsv"},
         "no hardware H.264 encoder usable (" + noVa0 + "; h264_vaapi on " + kNode1 +
             ": No VA display found for device " + kNode1 +
             ".; h264_nvenc: Cannot load libcuda.so.1; "
             "h264_qsv: Error initializing an internal MFX session: unsupported (-3)); using libx264"},
        {"VA-API on the first node",
         "h264_vaapi@" + kNode0 + "=ok\nh264_nvenc=ok\n",
         {kNode0, kNode1},
         {"h264_vaapi@" + kNode0},
         "hardware H.264 encoder: h264_vaapi on " + kNode0},
        {"VA-API on the second node",
         "h264_vaapi@" + kNode1 + "=ok\nh264_nvenc=ok\n",
         {kNode0, kNode1},
         {"h264_vaapi@" + kNode0, "h264_vaapi@" + kNode1},
         "hardware H.264 encoder: h264_vaapi on " + kNode1},
        {"NVENC before Quick Sync",
         "h264_nvenc=ok\nh264_qsv=ok\n",
         {kNode0},
         {"h264_vaapi@" + kNode0, "h264_nvenc"},
         "hardware H.264 encoder: h264_nvenc"},
        {"Quick Sync last",
         nvencFails + "h264_qsv=ok\n",
         {},
         {"h264_nvenc", "h264_qsv"},
         "hardware H.264 encoder: h264_qsv"},
        {"an encoder this ffmpeg lacks",
         "h264_nvenc=Unknown encoder 'h264_nvenc'\n" + qsvFails,
         {},
         {"h264_nvenc", "h264_qsv"},
         "no hardware H.264 encoder usable (h264_vaapi: no render device; h264_nvenc: Unknown encoder 'h264_nvenc'; "
         "h264_qsv: Error initializing an internal MFX session: unsupported (-3)); using libx264"},
        {"a failure without a word",
         "h264_nvenc=\\c\n" + qsvFails,
         {},
         {"h264_nvenc", "h264_qsv"},
         "no hardware H.264 encoder usable (h264_vaapi: no render device; h264_nvenc: exit status 1; "
         "h264_qsv: Error initializing an internal MFX session: unsupported (-3)); using libx264"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn standIn(c.answers);
        auto choice = conv::chooseHardwareEncoder(standIn.ffmpeg, c.nodes, 30s);
        EXPECT_EQ(standIn.calls(), c.probed);
        EXPECT_EQ(conv::describeChoice(choice), c.logLine);

        // The preset carries the chosen encoder's groups, or is the software preset.
        auto preset = conv::hardwarePresetFor(choice.encoder ? &*choice.encoder : nullptr);
        auto software = conv::DefaultPreset();
        EXPECT_EQ(preset.AudioArgs, software.AudioArgs);
        EXPECT_EQ(preset.MuxArgs, software.MuxArgs);
        if (choice.encoder) {
            EXPECT_EQ(preset.VideoArgs, choice.encoder->videoArgs);
            EXPECT_EQ(preset.InputArgs, choice.encoder->inputArgs);
            EXPECT_EQ(preset.EncoderFilters, choice.encoder->encoderFilters);
        } else {
            EXPECT_EQ(preset.VideoArgs, software.VideoArgs);
            EXPECT_TRUE(preset.InputArgs.empty() && preset.EncoderFilters.empty());
        }
    }
}

TEST(HardwareEncoderChoice, AHungProbeIsKilledAndTheNextEncoderTried) {
    StandIn standIn("h264_nvenc=hang\nh264_qsv=ok\n");
    // Long enough for a shell script to start and answer on a loaded machine.
    auto choice = conv::chooseHardwareEncoder(standIn.ffmpeg, {}, 4s);
    ASSERT_TRUE(choice.encoder);
    EXPECT_EQ(choice.encoder->label, "h264_qsv");
    ASSERT_EQ(choice.refusals.size(), 2u);
    EXPECT_EQ(choice.refusals[1].label, "h264_nvenc");
    EXPECT_EQ(choice.refusals[1].reason, "no answer within 4 s");
    auto pids = standIn.pids();
    ASSERT_EQ(pids.size(), 2u);
    // Killed and reaped: the pid names no process any more.
    EXPECT_NE(::kill(pids[0], 0), 0) << "the hung probe is still there";
}

// A window closed during the first hardware conversion: the hung probe is killed at once,
// not at its limit, and no further encoder is tried.
TEST(HardwareEncoderChoice, CancellingEndsAHungProbeAndTheChoice) {
    StandIn standIn("h264_nvenc=hang\nh264_qsv=ok\n");
    std::stop_source quit;
    std::jthread closer([&] {
        for (int i = 0; i < 1000 && standIn.calls().empty(); ++i) std::this_thread::sleep_for(10ms);
        quit.request_stop();
    });
    // A limit far beyond the test's own: only the cancellation can end this probe in time.
    auto choice = conv::chooseHardwareEncoder(standIn.ffmpeg, {}, 3600s, quit.get_token());
    EXPECT_FALSE(choice.encoder);
    ASSERT_EQ(choice.refusals.size(), 2u);
    EXPECT_EQ(choice.refusals[1].label, "h264_nvenc");
    EXPECT_EQ(choice.refusals[1].reason, "cancelled");
    EXPECT_EQ(standIn.calls(), std::vector<std::string>{"h264_nvenc"});
    auto pids = standIn.pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_NE(::kill(pids[0], 0), 0) << "the hung probe is still there";
}

TEST(HardwareEncoderChoice, RenderNodesInNumericOrderOnly) {
    TempDir dri;
    for (const char* name : {"renderD129", "card0", "renderD128", "renderD1000", "renderD", "renderD12x", "by-path"}) {
        writeFile(dri / name, "");
    }
    EXPECT_EQ(conv::renderNodes(dri.path()),
              (std::vector<std::string>{dri / "renderD128", dri / "renderD129", dri / "renderD1000"}));
    EXPECT_EQ(conv::renderNodes(dri / "missing"), std::vector<std::string>{});
}

namespace {

std::string ffmpegHelp(const std::string& topic) {
    auto run = vidmora::runChild({
        .program = "ffmpeg",
        .args = {"-hide_banner", "-h", topic},
        .stdoutMode = vidmora::OutputMode::Capture,
    });
    EXPECT_TRUE(run.status) << run.status.error().message();
    return run.stdoutText;
}

struct OptionHelp {
    std::map<std::string, std::map<std::string, long long>> options;  // name -> named constants
};

// The "  -name  <type> ..." options of one "... AVOptions:" section, with the constants
// listed under each.
OptionHelp parseAvOptions(std::istream& in) {
    OptionHelp help;
    std::string line, current;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() != ' ') break;  // the next section
        if (line.starts_with("  -")) {
            current = line.substr(3, line.find(' ', 3) - 3);
            help.options[current];
        } else if (line.starts_with("     ") && !current.empty()) {
            std::istringstream fields(line);
            std::string name, number;
            fields >> name >> number;
            if (!number.empty() && (std::isdigit(static_cast<unsigned char>(number[0])) || number[0] == '-')) {
                help.options[current][name] = std::stoll(number);
            }
        }
    }
    return help;
}

OptionHelp encoderOptions(const std::string& encoder) {
    std::istringstream in(ffmpegHelp("encoder=" + encoder));
    std::string line;
    while (std::getline(in, line) && !line.ends_with("AVOptions:")) {}
    return parseAvOptions(in);
}

// ffmpeg's own options ("-name arg  text" at the start of a line) and the generic codec
// options (the AVCodecContext section).
struct GeneralHelp {
    std::set<std::string> tool;
    OptionHelp codec;
};
GeneralHelp generalOptions() {
    GeneralHelp general;
    std::istringstream in(ffmpegHelp("full"));
    std::string line;
    while (std::getline(in, line)) {
        if (line == "AVCodecContext AVOptions:") {
            general.codec = parseAvOptions(in);
            break;
        }
        if (line.starts_with("-")) general.tool.insert(line.substr(1, line.find(' ') - 1));
    }
    return general;
}

// What an option value means to an int option: its named constant, else the number itself
// (with ffmpeg's decimal k/M/G suffixes).
std::optional<long long> resolved(const std::map<std::string, long long>& constants, const std::string& value) {
    if (auto it = constants.find(value); it != constants.end()) return it->second;
    size_t used = 0;
    try {
        double number = std::stod(value, &used);
        const std::map<std::string, double> scale{{"", 1}, {"k", 1e3}, {"K", 1e3}, {"M", 1e6}, {"G", 1e9}};
        if (auto s = scale.find(value.substr(used)); s != scale.end())
            return static_cast<long long>(number * s->second);
    } catch (const std::exception&) {}
    return std::nullopt;
}

}  // namespace

// The encoders cannot run here, so each argument is checked against what this ffmpeg's
// option parser knows: a misspelt option or a level the encoder reads differently (h264_vaapi
// takes "4.0" as level_idc 4) fails here rather than on a user's machine.
TEST(HardwareEncoderArguments, EveryOptionAndValueIsKnownToThisFfmpeg) {
    const GeneralHelp general = generalOptions();
    ASSERT_TRUE(general.tool.contains("vaapi_device") && general.tool.contains("pix_fmt"));
    ASSERT_TRUE(general.codec.options.contains("b") && general.codec.options.contains("level"));

    for (const auto& encoder : {conv::vaapiEncoder("/dev/dri/renderD128"), conv::nvencEncoder(), conv::qsvEncoder()}) {
        SCOPED_TRACE(encoder.label);
        const std::string name = encoder.videoArgs.at(1);
        ASSERT_EQ(encoder.videoArgs.at(0), "-c:v");
        const OptionHelp own = encoderOptions(name);
        ASSERT_FALSE(own.options.empty()) << "this ffmpeg does not list " << name;

        std::map<std::string, std::optional<long long>> meaning;
        std::vector<std::string> args = encoder.inputArgs;
        args.insert(args.end(), encoder.videoArgs.begin() + 2, encoder.videoArgs.end());
        ASSERT_EQ(args.size() % 2, 0u);
        for (size_t i = 0; i < args.size(); i += 2) {
            ASSERT_TRUE(args[i].starts_with("-")) << args[i];
            std::string option = args[i].substr(1, args[i].find(':') - 1);
            const std::string& value = args[i + 1];
            if (auto it = own.options.find(option); it != own.options.end()) {
                meaning[option] = resolved(it->second, value);
                EXPECT_TRUE(meaning[option]) << option << " " << value << " is neither a constant nor a number";
            } else if (auto gen = general.codec.options.find(option); gen != general.codec.options.end()) {
                meaning[option] = resolved(gen->second, value);
            } else {
                EXPECT_TRUE(general.tool.contains(option)) << "unknown option -" << option;
            }
        }
        // H.264 level 4.0 is level_idc 40; "high" must be a named profile of the encoder.
        EXPECT_EQ(meaning["level"], 40) << "level as " << name << " reads it";
        EXPECT_TRUE(own.options.contains("profile") && own.options.at("profile").contains("high"));
        EXPECT_EQ(meaning["b"], 5'000'000);

        for (const auto& filter : encoder.encoderFilters) {
            std::string filterName = filter.substr(0, filter.find('='));
            EXPECT_TRUE(ffmpegHelp("filter=" + filterName).starts_with("Filter " + filterName)) << filterName;
        }
    }
}

// A real probe gets past the argument parser and fails (or works) on the device itself.
TEST(HardwareEncoderArguments, RealProbesFailOnlyOnTheMissingDevice) {
    auto ffmpeg = vidmora::lookPath("ffmpeg");
    ASSERT_TRUE(ffmpeg) << ffmpeg.error().message();
    for (const auto& encoder : {conv::nvencEncoder(), conv::qsvEncoder()}) {
        auto probed = conv::probeEncoder(*ffmpeg, encoder, 60s);
        if (probed) continue;  // the machine has the hardware
        std::string reason = probed.error().message();
        for (char& ch : reason) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(reason.find("option"), std::string::npos) << encoder.label << ": " << probed.error().message();
        EXPECT_EQ(reason.find("unknown encoder"), std::string::npos)
            << encoder.label << ": " << probed.error().message();
    }
}

// The machine's choice is made once per process, however many ask at once, and logged once.
TEST(HardwareEncoderChoice, MadeOncePerProcessAndLoggedOnce) {
    StandIn standIn("h264_nvenc=ok\n");
    auto run = vidmora::runChild({
        .program = "/usr/bin/env",
        .args = {"PATH=" + standIn.dir.path().string() + ":/usr/bin:/bin", PROBE_TOOL_PATH, "hardware"},
        .stdoutMode = vidmora::OutputMode::Capture,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    ASSERT_TRUE(run.status) << run.status.error().message() << run.stderrText;
    auto calls = standIn.calls();
    // Any real render nodes of the machine are tried (and refused by the stand-in) first.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "h264_nvenc");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "h264_nvenc"), 1);
    EXPECT_EQ(run.stdoutText,
              "agreed=true\nvideo=-c:v h264_nvenc -profile:v high -level 4.0 -b:v 5M -pix_fmt yuv420p\n");

    size_t lines = 0;
    for (size_t at = run.stderrText.find("encoder"); at != std::string::npos;
         at = run.stderrText.find("encoder", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << run.stderrText;
    EXPECT_NE(run.stderrText.find(" [vidmora/ffmpeg] hardware H.264 encoder: h264_nvenc\n"), std::string::npos)
        << run.stderrText;
}
