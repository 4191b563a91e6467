// Sources as users have them, each made small at test time the way such files are made, run
// through the command-line converter; the results are judged by ffprobe, ffmpeg's own
// analysers and a WebVTT parser that is not ours.
#include "base/process.h"
#include "converter/conversion.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <boost/json.hpp>

#include <cmath>
#include <functional>
#include <regex>
#include <sstream>
#include <utility>

namespace json = boost::json;
using fixtures::TempDir;
using namespace std::chrono_literals;

namespace {

// What one converter run left behind. The source path is empty until the test body fills it in
// after the run, and the timing checks need it to compare both files.
struct Outcome {
    bool ok = false;
    std::string stdoutText, stderrText;
    std::string outDir;
    std::string source;
};

// Runs the command-line converter as a child and gathers its exit and both output streams. A
// converter that cannot start comes back as a failed outcome with the reason in stderrText, so the
// checks report it like any other failure.
Outcome runConverter(const std::string& source, const std::string& outDir, bool hardware = false) {
    std::vector<std::string> args;
    if (hardware) args.push_back("--hardware");
    args.insert(args.end(), {"--output", outDir, source});
    auto cli = vidmora::ChildProcess::start({
        .program = CONVERT_CLI_PATH,
        .args = args,
        .stdoutMode = vidmora::OutputMode::Capture,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    if (!cli) return {false, "", cli.error().message(), outDir};
    // Killing a converter that hangs lets the wait below return. ADD_FAILURE does not leave the
    // function, so the output gathered so far still reaches the check's messages.
    if (!fixtures::waitForExit(cli->pid(), 100s)) {
        ::kill(cli->pid(), SIGKILL);
        ADD_FAILURE() << "the converter did not finish within 100 s";
    }
    auto status = cli->wait();
    return {status.has_value(), cli->stdoutText(), cli->stderrText(), outDir};
}

// Returns what the program printed; the exit status is left out and the callers judge the text.
// ffmpeg's analysing filters report to standard error, so callers that read such a report ask for
// it to be merged in.
std::string run(const std::string& program, std::vector<std::string> args, bool stderrToo = false) {
    auto r = vidmora::runChild(
        {.program = program,
         .args = std::move(args),
         .stdoutMode = vidmora::OutputMode::Capture,
         .stderrMode = stderrToo ? vidmora::ErrorOutputMode::IntoStdout : vidmora::ErrorOutputMode::Discard});
    return r.stdoutText;
}

// Gives an empty object when the file cannot be probed or has no such stream. Boost.JSON's at()
// throws on a missing key, which is why expectSoundMp4 asserts that the object is not empty before
// it reads fields.
json::object firstStream(const std::string& path, std::string_view type) {
    auto probe = fixtures::probeStreams(path);
    if (probe.is_object()) {
        for (const auto& s : probe.at("streams").as_array()) {
            if (s.at("codec_type").as_string() == type) return s.as_object();
        }
    }
    return {};
}

// ffprobe writes rates as fractions: "30000/1001" gives about 29.97. A zero denominator, as in
// "0/0", gives 0 instead of a division by zero.
double rate(const json::object& s, std::string_view key) {
    int num = 0, den = 0;
    std::sscanf(std::string(s.at(key).as_string()).c_str(), "%d/%d", &num, &den);
    return den ? static_cast<double>(num) / den : 0;
}

// Result names follow the source's, so each fixture must call its input "source", whatever the
// extension, for the checks to find source.mp4 and source.vtt.
std::string base(const Outcome& o, std::string_view ext) { return o.outDir + "/source" + std::string(ext); }

// What every result must be: H.264 High 4.0 4:2:0 that truly fits the level, upright,
// BT.709 (or untagged), AAC-LC stereo 48 kHz when there is sound, the index first. A video
// the converter says it copied may be Main or Constrained Baseline at a lower level.
void expectSoundMp4(const Outcome& o, bool withAudio = true) {
    const std::string path = base(o, ".mp4");
    SCOPED_TRACE(path);
    auto v = firstStream(path, "video");
    ASSERT_FALSE(v.empty()) << "no video stream";
    EXPECT_EQ(v.at("codec_name").as_string(), "h264");
    if (o.stderrText.find("video fits the target: copying") == std::string::npos) {
        EXPECT_EQ(v.at("profile").as_string(), "High");
        EXPECT_EQ(v.at("level").as_int64(), 40);
    } else {
        const std::string profile(v.at("profile").as_string());
        EXPECT_TRUE(profile == "High" || profile == "Main" || profile == "Constrained Baseline") << profile;
        EXPECT_LE(v.at("level").as_int64(), 40);
    }
    EXPECT_EQ(v.at("pix_fmt").as_string(), "yuv420p");
    const auto w = v.at("width").as_int64(), h = v.at("height").as_int64();
    EXPECT_EQ(w % 2, 0);
    EXPECT_EQ(h % 2, 0);
    // The longer and the shorter side are bounded, not width and height, so a portrait result such
    // as 360x640 is held to the same 1920x1080 limits.
    EXPECT_LE(std::max(w, h), 1920);
    EXPECT_LE(std::min(w, h), 1080);
    // Macroblocks are 16 by 16 pixels and a partly filled one counts whole: 1920x1080 is 120 by
    // 68, or 8160, since 1080 / 16 is 67.5. At 30 frames a second that is 244800, just under the
    // limit.
    const double mbs = static_cast<double>((w + 15) / 16 * ((h + 15) / 16));
    EXPECT_LE(mbs * rate(v, "r_frame_rate"), 245760.0) << "macroblocks per second over level 4.0";
    // A display matrix left behind would show up here, and a player would turn a picture whose
    // pixels are already upright.
    EXPECT_FALSE(v.contains("side_data_list")) << json::serialize(v);
    if (v.contains("color_transfer")) {
        EXPECT_EQ(v.at("color_transfer").as_string(), "bt709");
    }
    auto a = firstStream(path, "audio");
    if (withAudio) {
        ASSERT_FALSE(a.empty()) << "no audio stream";
        EXPECT_EQ(a.at("codec_name").as_string(), "aac");
        EXPECT_EQ(a.at("profile").as_string(), "LC");
        EXPECT_EQ(a.at("sample_rate").as_string(), "48000");
        EXPECT_EQ(a.at("channels").as_int64(), 2);
    } else {
        EXPECT_TRUE(a.empty());
    }
    auto boxes = fixtures::mp4TopLevelBoxesOfFile(path);
    // The iterators point into the same list, so comparing them compares positions in the file;
    // both must be found first. With moov before mdat a player can start before the whole file has
    // arrived.
    auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    EXPECT_TRUE(moov != boxes.end() && mdat != boxes.end() && moov < mdat);
    // The whole file decodes without a complaint.
    EXPECT_EQ(run("ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"}, true), "");
}

struct Cues {
    bool valid = false;
    std::vector<std::string> texts;
    std::string report;
};

// The cues as a strict WebVTT parser reads them.
Cues parseVtt(const std::string& path) {
    auto r = vidmora::runChild({.program = "node",
                                .args = {VTT_CHECK_SCRIPT, path},
                                .stdoutMode = vidmora::OutputMode::Capture,
                                .stderrMode = vidmora::ErrorOutputMode::IntoStdout});
    Cues cues{r.status.has_value(), {}, r.stdoutText};
    // Matches lines of the form "cue 0.5 1.5 first cue" and captures all after the second time,
    // spaces included; the script's other lines are passed over and stay in the report.
    std::regex cue(R"(^cue \S+ \S+ (.*)$)");
    std::smatch m;
    std::istringstream lines(r.stdoutText);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, m, cue)) cues.texts.push_back(m[1]);
    }
    return cues;
}

// When a stream's frames are shown, as a player decodes them (edit lists applied).
struct Shown {
    bool present = false;
    double start = 0, end = 0;
    double frame = 0;  // the first frame's duration
};

// Decodes the stream and folds its frames into one span. A stream that is missing prints no frames
// and leaves present false, which is how the caller sees a source without sound.
Shown shownFrames(const std::string& path, const std::string& stream) {
    std::istringstream lines(
        run("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                        "frame=best_effort_timestamp_time,pkt_duration_time", "-of", "csv=p=0", path}));
    Shown shown;
    double next = 0;  // a raw stream's frames have no times: each follows the one before
    for (std::string line; std::getline(lines, line);) {
        double at = 0, duration = 0;
        // "1.48,0.04" is a frame with a time, "N/A,0.04" one without, which is placed where the
        // last ended: 0, 0.04, 0.08 and so on. Lines that fit neither form are skipped.
        const bool timed = std::sscanf(line.c_str(), "%lf,%lf", &at, &duration) == 2;
        if (!timed && std::sscanf(line.c_str(), "N/A,%lf", &duration) != 1) continue;
        if (!timed) at = next;
        // The first frame seeds the span; starting from zero, the minimum below would stay at 0
        // for a stream that begins at 1.48 s. Minimum and maximum also keep the span right when
        // lines do not come in time order.
        if (!shown.present) shown = {true, at, at + duration, duration};
        shown.start = std::min(shown.start, at);
        shown.end = std::max(shown.end, at + duration);
        next = at + duration;
    }
    return shown;
}

// Where the source's timeline begins: ffmpeg starts the output there.
double sourceOrigin(const std::string& path) {
    // A raw stream has no start time and ffprobe prints N/A, which the scan cannot read, so the
    // origin stays 0.
    double start = 0;
    std::sscanf(run("ffprobe", {"-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", path}).c_str(),
                "%lf", &start);
    return start;
}

// The MP4 plays as the source does: the first picture and the first sound at the source's
// times, the same end, each within one frame.
void expectPlaysAsTheSource(const Outcome& o) {
    const std::string mp4 = base(o, ".mp4");
    // Source times count from the container's clock and output times from zero, so the origin is
    // taken off first: a first picture at 1.48 s in a file that starts at 1.40 s must appear at
    // 0.08 s.
    const double origin = sourceOrigin(o.source);
    const Shown inV = shownFrames(o.source, "v:0"), outV = shownFrames(mp4, "v:0");
    const Shown inA = shownFrames(o.source, "a:0"), outA = shownFrames(mp4, "a:0");
    ASSERT_TRUE(inV.present && outV.present);
    // One source frame plus a millisecond for rounding: 0.041 s at 25 frames a second, but 2.001 s
    // for the slideshow at half a frame a second. Sound is held to the same margin.
    const double frame = inV.frame + 1e-3;
    EXPECT_NEAR(outV.start, inV.start - origin, frame) << "first picture";
    EXPECT_EQ(outA.present, inA.present);
    if (inA.present) {
        EXPECT_NEAR(outA.start, inA.start - origin, frame) << "first sound";
    }
    // The later of the two streams marks the end. A missing sound stream has an end of 0, so the
    // picture decides alone.
    EXPECT_NEAR(std::max(outV.end, outA.end), std::max(inV.end, inA.end) - origin, frame) << "end";
}

// The cues' start and end times, as the strict parser reads them.
std::vector<std::pair<double, double>> cueTimes(const std::string& path) {
    std::vector<std::pair<double, double>> times;
    std::istringstream lines(parseVtt(path).report);
    for (std::string line; std::getline(lines, line);) {
        double start = 0, end = 0;
        if (std::sscanf(line.c_str(), "cue %lf %lf", &start, &end) == 2) times.emplace_back(start, end);
    }
    return times;
}

std::vector<std::string> streamTypes(const std::string& path) {
    std::vector<std::string> types;
    auto probe = fixtures::probeStreams(path);
    if (probe.is_object())
        for (const auto& st : probe.at("streams").as_array()) types.emplace_back(st.at("codec_type").as_string());
    return types;
}

// Checks both ways: with false the copy message must be absent, which is how the cases whose copy
// would play wrongly make sure of a re-encode.
void expectCopied(const Outcome& o, bool copied) {
    EXPECT_EQ(o.stderrText.find("video fits the target: copying") != std::string::npos, copied) << o.stderrText;
}

vidmora::Result<void> ffmpeg(std::vector<std::string> args) { return fixtures::runFFmpeg(std::move(args)); }

// Two ffmpeg inputs: 0 is the moving picture, 1 a 440 Hz tone. What a caller adds with another -i
// becomes input 2, as the -map options further down rely on. The tone is at 44100 Hz, so a clip
// misses the target's 48000 unless the caller adds -ar.
std::vector<std::string> lavfiClip(const std::string& size, int rate, double seconds) {
    std::string d = std::to_string(seconds);
    return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(rate) + ":duration=" + d,
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + d};
}

const std::vector<std::string> kQuickH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"};

// A braced list cannot be an operand, so callers spell out the vector type for the pieces they
// add. The left side is taken by value and grown, which leaves shared lists such as kQuickH264
// untouched.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs ffmpeg with the arguments and the output <dir>/<file>; the output's path.
vidmora::Result<std::string> ffmpegInto(const TempDir& d, const std::string& file,
                                        const std::vector<std::string>& args) {
    // The output comes last because ffmpeg applies options to the file named after them; anything
    // appended behind it would not reach the output.
    if (auto r = ffmpeg(args + std::vector<std::string>{"-y", d / file}); !r) return vidmora::fail(r.error());
    return d / file;
}

using Make = std::function<vidmora::Result<std::string>(const TempDir&)>;
using Check = std::function<void(const Outcome&)>;

// One row of the table: make writes the source file and returns its path, check judges the run,
// and hardware adds --hardware to the command line. The name becomes part of the test's name, so
// it must be unique and hold just letters, digits and underscores.
struct Source {
    std::string name;
    Make make;
    Check check;
    bool hardware = false;
};

// A failed ASSERT leaves this function and not the check that called it, so the expectations that
// follow still run and add their own failures.
void expectConverted(const Outcome& o) {
    ASSERT_TRUE(o.ok) << o.stderrText;
    EXPECT_NE(o.stdoutText.find("video: " + base(o, ".mp4")), std::string::npos) << o.stdoutText;
    EXPECT_EQ(o.stderrText.find("level limit"), std::string::npos) << "x264 says the stream breaks its level:\n"
                                                                   << o.stderrText;
}

// Builds a two-second clip, then has mkvmerge append the given subtitle files. Track order follows
// argument order, which the case with pictures before text depends on.
vidmora::Result<std::string> mkvWithSubtitleTracks(const TempDir& d, std::vector<std::string> tracks) {
    if (auto r = ffmpegInto(d, "av.mkv", lavfiClip("320x240", 25, 2) + kQuickH264); !r) return r;
    std::vector<std::string> args{"-q", "-o", d / "source.mkv", d / "av.mkv"};
    args.insert(args.end(), tracks.begin(), tracks.end());
    if (auto r = fixtures::runTool("mkvmerge", args); !r) return vidmora::fail(r.error());
    return d / "source.mkv";
}

// A new kind of source is one more row. The make step runs in a fresh folder and returns a tool's
// failure as an error, which the test reports as a broken fixture and not as a converter fault.
const std::vector<Source>& sources() {
    static const std::vector<Source> table = {
        {"FfprobeWarnsAboutATransportStreamCutMidGop",
         [](const TempDir& d) -> vidmora::Result<std::string> {
             auto r = ffmpegInto(
                 d, "whole.ts",
                 lavfiClip("320x240", 25, 4) + kQuickH264 + std::vector<std::string>{"-g", "50", "-f", "mpegts"});
             if (!r) return r;
             // Starts inside a packet and a GOP, as a recording cut with a byte tool does.
             fixtures::writeFile(d / "source.ts", fixtures::readFile(d / "whole.ts").substr(50002));
             // Transport stream packets are 188 bytes: 50002 is 265 whole packets and 182 bytes,
             // so the file begins with the last 6 bytes of a packet and the reader has to find the
             // next packet start.
             return d / "source.ts";
         },
         [](const Outcome& o) {
             expectConverted(o);
             // Annex B H.264 copied into MP4 from a cut: the frames before the first key frame must go.
             EXPECT_NE(o.stderrText.find("video fits the target: copying"), std::string::npos) << o.stderrText;
             expectSoundMp4(o);
         }},
        {"LiveWebmWithoutDuration",
         [](const TempDir& d) -> vidmora::Result<std::string> {
             // Written to a pipe, as a browser's recorder does: the muxer cannot go back to write the duration.
             auto r = vidmora::runChild(
                 {.program = "ffmpeg",
                  .args = {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2", "-f",
                           "lavfi", "-i", "sine=duration=2", "-c:v", "libvpx", "-deadline", "realtime", "-c:a",
                           "libopus", "-f", "webm", "pipe:1"},
                  .stdoutMode = vidmora::OutputMode::Capture});
             if (!r.status) return vidmora::fail(r.status.error());
             fixtures::writeFile(d / "source.webm", r.stdoutText);
             return d / "source.webm";
         },
         [](const Outcome& o) {
             expectConverted(o);
             // The container holds no duration, so there is no total to measure progress against;
             // the converter must say so and still show 100.00%.
             EXPECT_NE(o.stderrText.find("does not say how long it is"), std::string::npos) << o.stderrText;
             EXPECT_NE(o.stdoutText.find("100.00%"), std::string::npos) << o.stdoutText;
             expectSoundMp4(o);
         }},
        {"StillPictureWithOddSizeAndNoSound",
         [](const TempDir& d) {
             return ffmpegInto(d, "source.png", {"-f", "lavfi", "-i", "testsrc2=size=321x241", "-frames:v", "1"});
         },
         [](const Outcome& o) {
             expectConverted(o);
             expectSoundMp4(o, false);
         }},
        {"OddWidthAndHeight",
         [](const TempDir& d) {
             // testsrc2 rounds its size to even and 4:2:0 needs even sizes: scale, and keep 4:4:4.
             return ffmpegInto(d, "source.mp4",
                               lavfiClip("720x406", 25, 1) +
                                   std::vector<std::string>{"-vf", "scale=719:405,format=yuv444p"} + kQuickH264);
         },
         [](const Outcome& o) {
             expectConverted(o);
             expectSoundMp4(o);
             auto v = firstStream(base(o, ".mp4"), "video");
             ASSERT_FALSE(v.empty());
             int sarNum = 1, sarDen = 1;
             if (v.contains("sample_aspect_ratio"))
                 std::sscanf(std::string(v.at("sample_aspect_ratio").as_string()).c_str(), "%d:%d", &sarNum, &sarDen);
             // Display aspect is width times sample aspect over height. The source's 719/405 is
             // 1.7753; rounding both sides the same way, to 718x404 (1.7772) or 720x406 (1.7734),
             // stays just inside 0.002 with square pixels, while 720x404 (1.7822) passes only with
             // a sample aspect that makes up for it.
             double dar = static_cast<double>(v.at("width").as_int64()) * sarNum / sarDen /
                          static_cast<double>(v.at("height").as_int64());
             EXPECT_NEAR(dar, 719.0 / 405.0, 0.002) << "display aspect kept";
         }},
        {"QuadHdAt60FpsBeyondTheLevel",
         [](const TempDir& d) { return ffmpegInto(d, "source.mp4", lavfiClip("2560x1440", 60, 1) + kQuickH264); },
         [](const Outcome& o) {
             expectConverted(o);
             expectSoundMp4(o);
             auto v = firstStream(base(o, ".mp4"), "video");
             // Scaling alone is not enough: 8160 macroblocks at 60 frames a second are 489600,
             // about twice the level's 245760, so the rate is halved too.
             EXPECT_EQ(v.at("width").as_int64(), 1920);
             EXPECT_EQ(v.at("height").as_int64(), 1080);
             EXPECT_EQ(v.at("r_frame_rate").as_string(), "30/1");
         }},
        {"InterlacedMpeg2TransportStream",
         [](const TempDir& d) {
             // Two moving frames woven into one: combing wherever the picture moves.
             return ffmpegInto(d, "source.ts", {"-f",     "lavfi",
                                                "-i",     "testsrc2=size=720x576:rate=50:duration=2",
                                                "-f",     "lavfi",
                                                "-i",     "sine=duration=2",
                                                "-vf",    "interlace=scan=tff",
                                                "-c:v",   "mpeg2video",
                                                "-flags", "+ildct+ilme",
                                                "-top",   "1",
                                                "-b:v",   "6M",
                                                "-c:a",   "mp2",
                                                "-f",     "mpegts"});
         },
         [](const Outcome& o) {
             expectConverted(o);
             expectSoundMp4(o);
             std::string report =
                 run("ffmpeg", {"-hide_banner", "-i", base(o, ".mp4"), "-vf", "idet", "-f", "null", "-"}, true);
             std::smatch m;
             ASSERT_TRUE(std::regex_search(
                 report, m, std::regex(R"(Multi frame detection: TFF: *(\d+) BFF: *(\d+) Progressive: *(\d+))")))
                 << report;
             // Top-field-first and bottom-field-first both count as combed. At most one combed
             // frame per ten progressive is let through, so 40 progressive frames allow 4; the
             // check above zero keeps a report of nothing but zeros from passing.
             const int interlaced = std::stoi(m[1]) + std::stoi(m[2]), progressive = std::stoi(m[3]);
             EXPECT_GT(progressive, 0);
             EXPECT_LE(interlaced * 10, progressive) << "combing left in the output: " << m[0];
         }},
        {"PhoneHevc10BitHlgRotated",
         [](const TempDir& d) -> vidmora::Result<std::string> {
             auto r = ffmpegInto(d, "upright.mov",
                                 lavfiClip("640x360", 30, 1) +
                                     std::vector<std::string>{
                                         "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                                         "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc",
                                         "arib-std-b67", "-colorspace", "bt2020nc", "-tag:v", "hvc1", "-c:a", "aac"});
             if (!r) return r;
             // Held upright: the phone stores landscape pixels and a display matrix.
             return ffmpegInto(d, "source.mov", {"-i", *r, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
         },
         [](const Outcome& o) {
             expectConverted(o);
             expectSoundMp4(o);
             auto v = firstStream(base(o, ".mp4"), "video");
             // The stored picture is 640x360 with a quarter turn in its metadata. As
             // expectSoundMp4 allows no matrix in the result, the swapped sides prove that the
             // pixels themselves were turned.
             EXPECT_EQ(v.at("width").as_int64(), 360);
             EXPECT_EQ(v.at("height").as_int64(), 640);
             // Stricter than expectSoundMp4, which lets an untagged video pass: after the change
             // from HLG and BT.2020 the three tags must be present.
             for (auto key : {"color_transfer", "color_primaries", "color_space"}) {
                 ASSERT_TRUE(v.contains(key)) << key;
                 EXPECT_EQ(v.at(key).as_string(), "bt709") << key;
             }
         }},
        {"MkvmergeTwoDefaultAudioTracksAndCoverArt",
         [](const TempDir& d) -> vidmora::Result<std::string> {
             // Main stereo track first, a silent 5.1 "commentary" second, both flagged default as
             // mkvmerge does, and a cover picture larger than the film.
             auto r = ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "libx264",
                              "-preset", "ultrafast", "-y", d / "video.mkv"});
             // Each step runs only if the one before worked, so r ends up holding the first
             // failure, and one return below covers all five steps.
             if (r)
                 r = ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-ac", "2", "-c:a", "aac", "-y",
                             d / "main.mka"});
             if (r)
                 r = ffmpeg({"-f", "lavfi", "-i", "anullsrc=channel_layout=5.1:sample_rate=48000", "-t", "2", "-c:a",
                             "aac", "-y", d / "commentary.mka"});
             if (r)
                 r = ffmpeg({"-f", "lavfi", "-i", "color=red:size=1280x720", "-frames:v", "1", "-y", d / "cover.png"});
             if (r)
                 r = fixtures::runTool(
                     "mkvmerge", {"-q", "-o", d / "source.mkv", d / "video.mkv", d / "main.mka", d / "commentary.mka",
                                  "--attachment-mime-type", "image/png", "--attachment-name", "cover.png",
                                  "--attach-file", d / "cover.png"});
             if (!r) return vidmora::fail(r.error());
             return d / "source.mkv";
         },
         [](const Outcome& o) {
             expectConverted(o);
             expectSoundMp4(o);
             auto v = firstStream(base(o, ".mp4"), "video");
             EXPECT_EQ(v.at("width").as_int64(), 320) << "the film, not the cover";
             std::string volume =
                 run("ffmpeg",
                     {"-hide_banner", "-i", base(o, ".mp4"), "-map", "0:a", "-af", "volumedetect", "-f", "null", "-"},
                     true);
             std::smatch m;
             ASSERT_TRUE(std::regex_search(volume, m, std::regex(R"(max_volume: (-?[\d.]+|-inf) dB)"))) << volume;
             // atof reads "-inf", digital silence, as minus infinity, so both that and a very low
             // level fail the comparison, while the tone of the main track lies well above it.
             EXPECT_GT(std::atof(m[1].str().c_str()), -30.0) << "the silent commentary track was taken";
         }},
        {"PictureSubtitlesBeforeATextTrack",
         [](const TempDir& d) -> vidmora::Result<std::string> {
             fixtures::writeFile(d / "text.srt", fixtures::srtWithCue(fixtures::kFirstCue));
             // The picture track goes in first, so a converter that simply took the first subtitle
             // track would find no text to write.
             return mkvWithSubtitleTracks(d, {fixtures::writeVobSub(d.path(), "dvd"), d / "text.srt"});
         },
         [](const Outcome& o) {
             expectConverted(o);
             ASSERT_NE(o.stdoutText.find("subtitles: " + base(o, ".vtt")), std::string::npos)
                 << o.stdoutText << o.stderrText;
             auto cues = parseVtt(base(o, ".vtt"));
             EXPECT_TRUE(cues.valid) << cues.report;
             EXPECT_EQ(cues.texts, std::vector<std::string>{std::string(fixtures::kFirstCue)}) << cues.report;
         }},
        {"OnlyPictureSubtitles",
         [](const TempDir& d) { return mkvWithSubtitleTracks(d, {fixtures::writeVobSub(d.path(), "dvd")}); },
         [](const Outcome& o) {
             expectConverted(o);
             EXPECT_EQ(fixtures::listDir(o.outDir), std::vector<std::string>{"source.mp4"});
             EXPECT_NE(o.stderrText.find("no WebVTT: the subtitles are pictures (dvd_subtitle)"), std::string::npos)
                 << o.stderrText;
         }},
        {"Tx3gCueTextWithMarkupCharacters",
         [](const TempDir& d) -> vidmora::Result<std::string> {
             fixtures::writeFile(d / "text.srt",
                                 "1\n00:00:00,200 --> 00:00:00,900\nFish & Chips, 1 < 2\n\n"
                                 "2\n00:00:01,000 --> 00:00:01,800\n<i>so</i> 3 > 2 && 4 <= 5, x<y\n\n");
             // The clip brings inputs 0 and 1, so the subtitle file is input 2. Once one -map is
             // given ffmpeg stops choosing streams by itself, hence the three of them.
             return ffmpegInto(
                 d, "source.mp4",
                 lavfiClip("320x240", 25, 2) +
                     std::vector<std::string>{"-i", d / "text.srt", "-map", "0", "-map", "1", "-map", "2"} +
                     kQuickH264 + std::vector<std::string>{"-c:s", "mov_text"});
         },
         [](const Outcome& o) {
             expectConverted(o);
             auto cues = parseVtt(base(o, ".vtt"));
             EXPECT_TRUE(cues.valid) << cues.report << fixtures::readFile(base(o, ".vtt"));
             // Ampersand and less-than are markup in WebVTT, so they have to be escaped in the
             // file and come back from the parser as plain characters. "x<y" is the hard one, as
             // it looks like the start of a tag; the real italics around "so" are gone.
             EXPECT_EQ(cues.texts, (std::vector<std::string>{"Fish & Chips, 1 < 2", "so 3 > 2 && 4 <= 5, x<y"}))
                 << cues.report;
         }},
        {"AssScriptWithDrawings",
         [](const TempDir& d) {
             // Between \p1 and \p0 an ASS line holds drawing commands, not words. The first line
             // is drawing alone and must leave no cue, the second is text with italics, and the
             // third a drawing followed by text, of which only the text may remain.
             fixtures::writeFile(
                 d / "script.ass",
                 "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n"
                 "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
                 "BackColour, "
                 "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
                 "Alignment, MarginL, MarginR, MarginV, Encoding\n"
                 "Style: "
                 "Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,"
                 "1\n\n"
                 "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                 "Dialogue: 0,0:00:00.20,0:00:01.20,Default,,0,0,0,,{\\p1}m 0 0 l 100 0 100 100 0 100{\\p0}\n"
                 "Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,Hello {\\i1}there{\\i0}\n"
                 "Dialogue: 0,0:00:01.20,0:00:01.80,Default,,0,0,0,,{\\pos(10,10)\\p1}m 0 0 l 10 0 10 10{\\p0}Mixed, "
                 "line\n");
             return mkvWithSubtitleTracks(d, {d / "script.ass"});
         },
         [](const Outcome& o) {
             expectConverted(o);
             auto cues = parseVtt(base(o, ".vtt"));
             EXPECT_TRUE(cues.valid) << cues.report;
             EXPECT_EQ(cues.texts, (std::vector<std::string>{"Hello there", "Mixed, line"})) << cues.report;
         }},
        // Sources whose copy would not play as they do, and those whose copy must keep their
        // timing: edit lists, B-frames that start the picture after its decoding.
        {"RawH264WithBFramesFromTheX264Cli",
         [](const TempDir& d) -> vidmora::Result<std::string> {
             // A raw stream has no presentation times: a copy would show its frames in decoding order.
             auto r = ffmpegInto(d, "clip.y4m", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2"});
             if (!r) return r;
             if (auto x = fixtures::runTool("x264", {"--quiet", "--bframes", "3", "--profile", "high", "--level", "3",
                                                     "-o", d / "source.h264", *r});
                 !x)
                 return vidmora::fail(x.error());
             return d / "source.h264";
         },
         [](const Outcome& o) {
             expectConverted(o);
             expectCopied(o, false);
             EXPECT_NE(o.stderrText.find("re-encoding: a raw H.264 stream with B-frames"), std::string::npos)
                 << o.stderrText;
             expectSoundMp4(o, false);
             // The raw source has no times, so shownFrames lays its 50 frames end to end from 0 to
             // 2 s, and the MP4 must show the same span.
             expectPlaysAsTheSource(o);
         }},
        {"TransportStreamWhosePictureSizeChanges",
         [](const TempDir& d) -> vidmora::Result<std::string> {
             // Two segments of one recording, as a broadcast switching from 180p to 360p: the second
             // continues the first's clock.
             const std::vector<std::string> codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-profile:v",
                                                      "high", "-c:a",    "aac",     "-ac",       "2",
                                                      "-ar",  "48000",   "-f",      "mpegts"};
             auto a = ffmpegInto(d, "a.ts", lavfiClip("320x180", 25, 2) + codecs);
             if (!a) return a;
             // The offset of 2 s makes the second segment's clock go on where the first one's two
             // seconds end; without it time would jump back at the join.
             auto b = ffmpegInto(
                 d, "b.ts", lavfiClip("640x360", 25, 2) + codecs + std::vector<std::string>{"-output_ts_offset", "2"});
             if (!b) return b;
             fixtures::writeFile(d / "source.ts", fixtures::readFile(*a) + fixtures::readFile(*b));
             return d / "source.ts";
         },
         [](const Outcome& o) {
             expectConverted(o);
             expectCopied(o, false);
             EXPECT_NE(o.stderrText.find("re-encoding: the picture size changes within the file"), std::string::npos)
                 << o.stderrText;
             expectSoundMp4(o);
             expectPlaysAsTheSource(o);
             // Asks for the size of each decoded frame, because the stream header gives a single
             // size and would hide a change halfway.
             std::string sizes = run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "frame=width,height", "-of", "csv=p=0", base(o, ".mp4")});
             EXPECT_EQ(sizes.find("640,360"), std::string::npos) << "the track is declared 320x180 throughout";
         }},
        {"Mp4TrimmedWithAnEditList",
         [](const TempDir& d) -> vidmora::Result<std::string> {
             // Cut without re-encoding: the copy starts at the key frame before the cut and an edit
             // list hides the 1.5 s before it.
             auto r = ffmpegInto(d, "whole.mp4",
                                 lavfiClip("320x240", 25, 4) +
                                     std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-g", "50",
                                                              "-c:a", "aac", "-ac", "2", "-ar", "48000"});
             if (!r) return r;
             return ffmpegInto(d, "source.mp4", {"-ss", "1.5", "-i", *r, "-c", "copy"});
         },
         [](const Outcome& o) {
             expectConverted(o);
             expectCopied(o, true);
             expectSoundMp4(o);
             // With the edit list lost, the hidden 1.5 s would play too and the end would come
             // that much late, far outside the margin of 0.041 s.
             expectPlaysAsTheSource(o);
         }},
        {"MkvmergeBFramesAtHalfAFramePerSecond",
         [](const TempDir& d) -> vidmora::Result<std::string> {
             // A slideshow: B-frames delay the first picture by two frames, four seconds here.
             auto r = ffmpegInto(d, "clip.y4m", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=1:duration=8"});
             if (r)
                 r = ffmpegInto(d, "sound.m4a",
                                {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=16", "-ac", "2",
                                 "-c:a", "aac"});
             if (!r) return r;
             fixtures::writeFile(d / "cues.srt", "1\n00:00:04,000 --> 00:00:06,000\nthird slide\n\n");
             // Eight pictures at half a frame a second last 16 s, the length of the sound, and the
             // third is shown at 4 s, where its cue begins. mkvmerge is given the same rate again
             // through --default-duration, for track 0 of the raw stream.
             auto made =
                 fixtures::runTool("x264", {"--quiet", "--bframes", "3", "--fps", "1/2", "--keyint", "4", "--profile",
                                            "high", "--level", "3", "-o", d / "slides.h264", d / "clip.y4m"});
             if (made)
                 made = fixtures::runTool("mkvmerge", {"-q", "-o", d / "source.mkv", "--default-duration", "0:0.5fps",
                                                       d / "slides.h264", d / "sound.m4a", d / "cues.srt"});
             if (!made) return vidmora::fail(made.error());
             return d / "source.mkv";
         },
         [](const Outcome& o) {
             expectConverted(o);
             expectCopied(o, true);
             expectSoundMp4(o);
             expectPlaysAsTheSource(o);
             // The frame margin is about 2 s here, so the cue times are compared exactly: the
             // four-second delay of the B-frames must not shift the subtitles.
             EXPECT_EQ(cueTimes(base(o, ".vtt")), (std::vector<std::pair<double, double>>{{4.0, 6.0}}));
         }},
        {"MkvmergeWebVttTrackAndChapters",
         [](const TempDir& d) -> vidmora::Result<std::string> {
             // mkvmerge stores WebVTT as S_TEXT/WEBVTT, which this ffprobe names "unknown".
             auto r = ffmpegInto(d, "av.mkv", lavfiClip("320x240", 25, 3) + kQuickH264);
             if (!r) return r;
             fixtures::writeFile(d / "cues.vtt",
                                 "WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nfirst <b>cue</b>\n\n"
                                 "00:00:02.000 --> 00:00:02.900\nsecond & last\n");
             fixtures::writeFile(d / "chapters.txt",
                                 "CHAPTER01=00:00:00.000\nCHAPTER01NAME=Start\nCHAPTER02=00:00:01.500\n"
                                 "CHAPTER02NAME=Middle\n");
             if (auto m = fixtures::runTool(
                     "mkvmerge", {"-q", "-o", d / "source.mkv", "--chapters", d / "chapters.txt", *r, d / "cues.vtt"});
                 !m)
                 return vidmora::fail(m.error());
             return d / "source.mkv";
         },
         [](const Outcome& o) {
             expectConverted(o);
             expectSoundMp4(o);
             expectPlaysAsTheSource(o);
             // A codec that ffprobe calls unknown must not be mistaken for picture subtitles,
             // whose log message has this word.
             EXPECT_EQ(o.stderrText.find("pictures"), std::string::npos) << o.stderrText;
             ASSERT_NE(o.stdoutText.find("subtitles: " + base(o, ".vtt")), std::string::npos) << o.stderrText;
             auto cues = parseVtt(base(o, ".vtt"));
             EXPECT_TRUE(cues.valid) << cues.report;
             EXPECT_EQ(cues.texts, (std::vector<std::string>{"first cue", "second & last"})) << cues.report;
             EXPECT_EQ(cueTimes(base(o, ".vtt")), (std::vector<std::pair<double, double>>{{0.5, 1.5}, {2.0, 2.9}}));
             std::string chapters =
                 run("ffprobe", {"-v", "error", "-show_entries", "chapter=start_time:chapter_tags=title", "-of",
                                 "csv=p=0", base(o, ".mp4")});
             EXPECT_EQ(chapters, "0.000000,Start\n1.500000,Middle\n");
         }},
        {"CameraMovWithATimecodeTrack",
         [](const TempDir& d) {
             return ffmpegInto(d, "source.mov",
                               lavfiClip("320x240", 25, 2) +
                                   std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac",
                                                            "-ac", "2", "-ar", "48000", "-timecode", "01:00:00:00"});
         },
         [](const Outcome& o) {
             expectConverted(o);
             expectCopied(o, true);
             expectSoundMp4(o);
             expectPlaysAsTheSource(o);
             // ffmpeg turns the timecode option into a data track in the source. The presets carry
             // -write_tmcd 0 so that the MP4 muxer does not write one again, which would be a
             // third entry here.
             EXPECT_EQ(streamTypes(base(o, ".mp4")), (std::vector<std::string>{"video", "audio"}));
         }},
        // With no hardware encoder behind this ffmpeg the hardware preset falls back to the
        // software one and says why, once; ffmpeg's banner never reaches the log.
        {"HardwarePresetWithoutHardware",
         [](const TempDir& d) { return ffmpegInto(d, "source.mkv", lavfiClip("320x240", 25, 1) + kQuickH264); },
         [](const Outcome& o) {
             ASSERT_TRUE(o.ok) << o.stderrText;
             // This text is in both possible log lines, "hardware H.264 encoder: h264_nvenc" and
             // "no hardware H.264 encoder usable", so the expectation also holds on a machine that
             // has an encoder.
             EXPECT_NE(o.stderrText.find("hardware H.264 encoder"), std::string::npos) << o.stderrText;
             for (auto banner : {"ffmpeg version", "configuration:", "libavutil"}) {
                 EXPECT_EQ(o.stderrText.find(banner), std::string::npos) << o.stderrText;
             }
         },
         true},
    };
    return table;
}

class RealWorldSource : public ::testing::TestWithParam<Source> {};

// GoogleTest finds this through the namespace of the type and prints the row's name; otherwise it
// would dump the bytes of the struct.
void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

}  // namespace

// Makes the source, converts it, runs the row's check and then looks for leftovers. Source and
// result get separate folders, so the fixture's own files cannot be taken for something the
// converter left.
TEST_P(RealWorldSource, ConvertsIntoASoundMp4AndValidWebVtt) {
    const Source& source = GetParam();
    TempDir in, out;
    // The converter inherits TMPDIR, so temporary files that honour it land in the source folder,
    // where the last loop looks for them. It has to be set before the converter starts.
    fixtures::ScopedEnv tmpEnv("TMPDIR", in.path());
    auto path = source.make(in);
    ASSERT_TRUE(path) << "fixture: " << path.error().message();
    Outcome outcome = runConverter(*path, out.path(), source.hardware);
    outcome.source = *path;
    source.check(outcome);
    // Nothing hidden (a temporary file) is left in the output folder, nor a progress file.
    for (const auto& name : fixtures::listDir(out.path())) EXPECT_NE(name.front(), '.') << name;
    for (const auto& name : fixtures::listDir(in.path()))
        EXPECT_FALSE(name.starts_with(vidmora::converter::kProgressFilePrefix)) << name;
}

// Rows go by their own name in place of an index, so a filter can pick one, as in
// Table/RealWorldSource.ConvertsIntoASoundMp4AndValidWebVtt/OddWidthAndHeight.
INSTANTIATE_TEST_SUITE_P(Table, RealWorldSource, ::testing::ValuesIn(sources()),
                         [](const ::testing::TestParamInfo<Source>& row) { return row.param.name; });
