#include "converter/ffmpeg.h"
#include "converter/hardware_encoder.h"

#include "base/process.h"
#include "fixtures.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace conv = vidmora::converter;
namespace json = boost::json;
using fixtures::TempDir;
using namespace std::chrono_literals;

// ---- Pieces that need no ffmpeg ----

TEST(DurationParse, ScansTheLeadingNumber) {
    struct Case {
        std::string text;
        std::optional<double> want;
    } cases[] = {
        {"734.558000", 734.558}, {"5", 5.0}, {"  12.5 seconds", 12.5}, {"-3", -3.0},
        {"1e2", 100.0},          {"", {}},   {"   ", {}},               {"N/A", {}},
    };
    for (const auto& c : cases) {
        auto got = conv::scanFloat(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
        }
    }
    EXPECT_EQ(conv::scanFloat("").error().message(), "unexpected EOF");
}

TEST(DurationParse, ReadsOnlyFormatDuration) {
    struct Case {
        std::string output;
        std::optional<double> want;
        std::string errorPrefix;
    } cases[] = {
        {R"({"format":{"filename":"a.mkv","duration":"734.558000","tags":{"x":1}}})", 734.558, ""},
        {R"({"format":{"duration":"0.000000"}})", 0.0, ""},
        {R"({"format":{}})", {}, "duration parse: unexpected EOF"},
        {R"({})", {}, "duration parse: unexpected EOF"},
        {R"({"format":{"duration":"N/A"}})", {}, "duration parse: "},
        // ffprobe said something on stderr too: the output is no longer one JSON document.
        {"{\"format\":{\"duration\":\"5\"}}\n[mov] stray warning\n", {}, "ffprobe parse: "},
        {"", {}, "ffprobe parse: "},
        {R"({"format":{"duration":5}})", {}, "ffprobe parse: "},
    };
    for (const auto& c : cases) {
        auto got = conv::parseDurationOutput(c.output);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.output;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want);
        } else {
            EXPECT_TRUE(got.error().message().starts_with(c.errorPrefix)) << got.error().message();
        }
    }
    // Both keep the scanner's or the parser's own error as the cause.
    auto err = conv::parseDurationOutput("{}").error();
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.cause()->message(), "unexpected EOF");
    err = conv::parseDurationOutput("not json").error();
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.message(), "ffprobe parse: " + err.cause()->message());
}

TEST(FfmpegErrorTail, LastFiveTrimmedLines) {
    struct Case {
        std::string stderrText, tail;
    } cases[] = {
        {"", ""},
        {"l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n", "\nLast ffmpeg output: l4 | l5 | l6 | l7 | l8"},
        {"  only line  \n", "\nLast ffmpeg output: only line"},
        {" \n\t \n", "\nLast ffmpeg output: "},
        {"a\r\nb\rc\n", "\nLast ffmpeg output: a\r | b\rc"},  // a carriage return does not split
        {"x\n\ny", "\nLast ffmpeg output: x |  | y"},
    };
    for (const auto& c : cases) EXPECT_EQ(conv::ffmpegErrorTail(c.stderrText), c.tail) << c.stderrText;
}

TEST(ConversionArgs, InputProgressPresetThenOutput) {
    auto args = conv::conversionArgs("/v/in.mkv", "/tmp/P", conv::DefaultPreset(), "/out/in.mp4");
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    EXPECT_EQ(joined,
              "-i /v/in.mkv -progress /tmp/P -stats_period 0.5 -c:v libx264 -pix_fmt yuv420p -profile:v high "
              "-level 4.0 -preset medium -crf 20 -c:a aac -profile:a aac_low -b:a 192k -ar 48000 -ac 2 "
              "-movflags +faststart -avoid_negative_ts make_zero -y /out/in.mp4");
}

TEST(ConversionArgs, DeviceBeforeInputAndUploadFiltersBeforeEncoder) {
    auto vaapi = conv::vaapiEncoder("/dev/dri/renderD128");
    auto args = conv::conversionArgs("/v/in.mkv", "/tmp/P", conv::hardwarePresetFor(&vaapi), "/out/in.mp4");
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    EXPECT_EQ(joined,
              "-vaapi_device /dev/dri/renderD128 -i /v/in.mkv -progress /tmp/P -stats_period 0.5 "
              "-vf format=nv12,hwupload -c:v h264_vaapi -profile:v high -level 4 -b:v 5M "
              "-c:a aac -profile:a aac_low -b:a 192k -ar 48000 -ac 2 "
              "-movflags +faststart -avoid_negative_ts make_zero -y /out/in.mp4");
}

TEST(EnsureOutputDir, CreatesParentsAndAcceptsExistingFolders) {
    TempDir t;
    mode_t old = ::umask(022);
    auto made = conv::EnsureOutputDir(t / "a/b/c");
    ::umask(old);
    ASSERT_TRUE(made) << made.error().message();
    struct stat st {};
    for (const char* p : {"a", "a/b", "a/b/c"}) {
        ASSERT_EQ(::stat((t / p).c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    }
    EXPECT_TRUE(conv::EnsureOutputDir(t / "a/b/c"));
    EXPECT_TRUE(conv::EnsureOutputDir(t / "a/b/c/"));
}

TEST(EnsureOutputDir, FailsWithTheSystemTextOnFilesInTheWay) {
    TempDir t;
    fixtures::writeFile(t / "file", "x");
    for (std::string path : {t / "file", t / "file/sub"}) {
        auto made = conv::EnsureOutputDir(path);
        ASSERT_FALSE(made) << path;
        EXPECT_EQ(made.error().message(), "mkdir " + (t / "file") + ": Not a directory");
        EXPECT_TRUE(made.error().is(std::errc::not_a_directory));
    }
}

// ---- With the real ffmpeg and ffprobe ----

namespace {

// Media made once per test process, on first use.
class Media {
public:
    static Media& get() {
        static Media media;
        return media;
    }
    std::string mkvWithSubs() { return once(mkvWithSubs_, "clip.mkv", [&](const std::string& out) {
        fixtures::writeFile(dir_ / "first.srt", fixtures::srtWithCue(fixtures::kFirstCue));
        fixtures::writeFile(dir_ / "second.srt", fixtures::srtWithCue(fixtures::kSecondCue));
        return fixtures::makeClip(out, {.srtFiles = {dir_ / "first.srt", dir_ / "second.srt"}});
    }); }
    std::string mp4NoSubs() { return once(mp4NoSubs_, "plain.mp4", [](const std::string& out) {
        return fixtures::makeClip(out, {});
    }); }
    std::string mov() { return once(mov_, "clip.mov", [](const std::string& out) {
        return fixtures::makeClip(out, {.codecArgs = {"-c:v", "mpeg4", "-c:a", "pcm_s16le"}});
    }); }
    // Long enough for several progress ticks.
    std::string longClip() { return once(long_, "long.mkv", [](const std::string& out) {
        return fixtures::makeClip(out, {.seconds = 20, .size = "640x360"});
    }); }
    std::string notMedia() { return once(notMedia_, "notes.mkv", [](const std::string& out) {
        fixtures::writeFile(out, "these are notes, not a video\n");
        return vidmora::ok();
    }); }

private:
    template <class Make>
    std::string once(std::string& slot, const char* name, Make make) {
        if (slot.empty()) {
            std::string out = dir_ / name;
            auto made = make(out);
            EXPECT_TRUE(made) << made.error().message();
            slot = out;
        }
        return slot;
    }
    TempDir dir_;
    std::string mkvWithSubs_, mp4NoSubs_, mov_, long_, notMedia_;
};

const json::object* streamOfType(const json::value& probe, std::string_view type) {
    if (!probe.is_object()) return nullptr;
    for (const auto& s : probe.at("streams").as_array()) {
        if (s.at("codec_type").as_string() == type) return &s.as_object();
    }
    return nullptr;
}

void expectPlayableMp4(const std::string& path) {
    auto probe = fixtures::probeStreams(path);
    const auto* video = streamOfType(probe, "video");
    const auto* audio = streamOfType(probe, "audio");
    ASSERT_NE(video, nullptr) << path;
    ASSERT_NE(audio, nullptr) << path;
    EXPECT_EQ(video->at("codec_name").as_string(), "h264");
    EXPECT_EQ(video->at("profile").as_string(), "High");
    EXPECT_EQ(video->at("level").as_int64(), 40);
    EXPECT_EQ(video->at("pix_fmt").as_string(), "yuv420p");
    EXPECT_EQ(audio->at("codec_name").as_string(), "aac");
    EXPECT_EQ(audio->at("profile").as_string(), "LC");
    EXPECT_EQ(audio->at("sample_rate").as_string(), "48000");
    EXPECT_EQ(audio->at("channels").as_int64(), 2);

    auto boxes = fixtures::mp4TopLevelBoxes(path);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat) << "the index must come before the media data";
}

// Each test gets its own temporary folder for progress files and its own output folder.
class Engine : public ::testing::Test {
protected:
    TempDir tmp;
    fixtures::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
    TempDir out;
    Media& media = Media::get();

    std::mutex mutex;
    std::vector<std::pair<double, std::thread::id>> reports;
    conv::ProgressCallback record = [this](double p) {
        std::lock_guard lock(mutex);
        reports.emplace_back(p, std::this_thread::get_id());
    };
    std::vector<double> percents() {
        std::lock_guard lock(mutex);
        std::vector<double> v;
        for (const auto& r : reports) v.push_back(r.first);
        return v;
    }

    void expectNoProgressFileLeft() { EXPECT_EQ(fixtures::listDir(tmp.path()), std::vector<std::string>{}); }
};

}  // namespace

TEST_F(Engine, ProbesDurationAndSubtitleStreams) {
    auto d = conv::GetDuration(media.mkvWithSubs());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_NEAR(*d, 2.0, 0.1);
    d = conv::GetDuration(media.mov());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_NEAR(*d, 2.0, 0.1);

    EXPECT_EQ(conv::HasSubtitles(media.mkvWithSubs()), true);
    EXPECT_EQ(conv::HasSubtitles(media.mp4NoSubs()), false);
}

TEST_F(Engine, ProbingANonMediaFileCarriesFfprobesComplaint) {
    auto d = conv::GetDuration(media.notMedia());
    ASSERT_FALSE(d);
    const std::string& msg = d.error().message();
    EXPECT_TRUE(msg.starts_with("ffprobe: exit status 1 (")) << msg;
    EXPECT_NE(msg.find("Invalid data found when processing input"), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(")")) << msg;
    EXPECT_EQ(msg.find("( "), std::string::npos) << "complaint must be trimmed: " << msg;
    ASSERT_NE(d.error().cause(), nullptr);
    EXPECT_EQ(d.error().cause()->message(), "exit status 1");

    auto s = conv::HasSubtitles(media.notMedia());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "ffprobe subtitles: exit status 1");
}

TEST_F(Engine, ConvertsMkvAndWritesTheFirstSubtitleStream) {
    // A stale subtitle file from an earlier run is replaced.
    fixtures::writeFile(out / "clip.vtt", "WEBVTT\n\nstale\n");
    auto result = conv::ConvertToMP4WithBase({}, media.mkvWithSubs(), out.path(), "clip", conv::DefaultPreset(), record);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->videoPath, out / "clip.mp4");
    EXPECT_EQ(result->vttPath, out / "clip.vtt");
    expectPlayableMp4(result->videoPath);

    std::string vtt = fixtures::readFile(result->vttPath);
    EXPECT_TRUE(vtt.starts_with("WEBVTT")) << vtt;
    EXPECT_NE(vtt.find(fixtures::kFirstCue), std::string::npos) << vtt;
    EXPECT_EQ(vtt.find(fixtures::kSecondCue), std::string::npos) << vtt;
    EXPECT_EQ(vtt.find("stale"), std::string::npos) << vtt;

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, 100.0);
    EXPECT_EQ(reports.back().second, std::this_thread::get_id()) << "the final 100 comes from the caller's thread";
    expectNoProgressFileLeft();
}

TEST_F(Engine, MovWithoutSubtitlesGivesNoSubtitlePath) {
    auto result = conv::ConvertToMP4WithBase({}, media.mov(), out.path(), "", conv::DefaultPreset(), nullptr);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->videoPath, out / "clip.mp4");
    EXPECT_EQ(result->vttPath, "");
    expectPlayableMp4(result->videoPath);
    EXPECT_EQ(fixtures::listDir(out.path()), std::vector<std::string>{"clip.mp4"});
}

TEST_F(Engine, MP4SourceIsNeverOverwritten) {
    std::string source = out / "clip.mp4";
    std::filesystem::copy_file(media.mp4NoSubs(), source);
    const std::string before = fixtures::readFile(source);

    auto result = conv::ConvertToMP4WithBase({}, source, out.path(), "", conv::DefaultPreset(), nullptr);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->videoPath, out / "clip_converted.mp4");
    EXPECT_EQ(fixtures::readFile(source), before);
    expectPlayableMp4(result->videoPath);
}

TEST_F(Engine, NonMediaSourceFailsBeforeAnythingStarts) {
    auto result = conv::ConvertToMP4WithBase({}, media.notMedia(), out.path(), "", conv::DefaultPreset(), record);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("get duration: ffprobe: exit status 1 (")) << result.error().message();
    EXPECT_TRUE(percents().empty());
    EXPECT_TRUE(fixtures::listDir(out.path()).empty());
    expectNoProgressFileLeft();
}

TEST_F(Engine, FfmpegFailureCarriesItsLastOutputLines) {
    // The macOS hardware preset: this ffmpeg has no VideoToolbox encoder.
    conv::Preset videoToolbox = conv::DefaultPreset();
    videoToolbox.VideoArgs = {"-c:v", "h264_videotoolbox", "-profile:v", "high", "-level", "4.0", "-b:v", "5M",
                              "-pix_fmt", "yuv420p", "-allow_sw", "1"};
    auto result = conv::ConvertToMP4WithBase({}, media.mkvWithSubs(), out.path(), "", videoToolbox, record);
    ASSERT_FALSE(result);
    const std::string& msg = result.error().message();
    EXPECT_TRUE(msg.starts_with("ffmpeg: exit status ")) << msg;
    auto tailAt = msg.find("\nLast ffmpeg output: ");
    ASSERT_NE(tailAt, std::string::npos) << msg;
    std::string tail = msg.substr(tailAt + 1);
    // ffmpeg 5.1 refuses the encoder's private option before it gets to the encoder itself.
    EXPECT_TRUE(tail.find("Option not found") != std::string::npos || tail.find("Unknown encoder") != std::string::npos)
        << msg;
    EXPECT_EQ(tail.find('\n'), std::string::npos);
    size_t separators = 0;
    for (size_t at = tail.find(" | "); at != std::string::npos; at = tail.find(" | ", at + 1)) ++separators;
    EXPECT_EQ(separators, 4u) << "five lines of ffmpeg's output: " << tail;
    EXPECT_TRUE(result.error().cause() && result.error().cause()->message().starts_with("exit status "));
    EXPECT_TRUE(percents().empty());
    expectNoProgressFileLeft();
}

TEST_F(Engine, ReportsRisingProgressAndOneFinalHundred) {
    auto result = conv::ConvertToMP4WithBase({}, media.longClip(), out.path(), "", conv::DefaultPreset(), record);
    ASSERT_TRUE(result) << result.error().message();
    auto p = percents();
    ASSERT_GE(p.size(), 2u);
    EXPECT_GE(p.front(), 0.0);
    EXPECT_LT(p.front(), 100.0);
    for (size_t i = 1; i + 1 < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]) << "only changes are reported";
    EXPECT_EQ(p.back(), 100.0);
    for (double v : p) EXPECT_LE(v, 100.0);
    expectNoProgressFileLeft();
}

TEST_F(Engine, CancellingKillsFfmpegAndCleansUp) {
    std::stop_source cancel;
    std::promise<bool> firstReport;
    auto reported = firstReport.get_future();
    std::once_flag once;
    std::vector<std::string> duringRun;
    auto onProgress = [&](double p) {
        record(p);
        std::call_once(once, [&] {
            duringRun = fixtures::listDir(tmp.path());
            firstReport.set_value(true);
        });
    };
    auto run = std::async(std::launch::async, [&] {
        return conv::ConvertToMP4WithBase(cancel.get_token(), media.longClip(), out.path(), "", conv::DefaultPreset(), onProgress);
    });
    // Whatever fails below, the run is stopped before the future waits for it.
    std::unique_ptr<std::stop_source, void (*)(std::stop_source*)> stopOnExit(&cancel, [](std::stop_source* s) { s->request_stop(); });
    ASSERT_EQ(reported.wait_for(60s), std::future_status::ready) << "no progress within a minute";
    cancel.request_stop();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "the run did not end after cancelling";

    auto result = run.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("ffmpeg: signal: killed")) << result.error().message();
    ASSERT_EQ(duringRun.size(), 1u);
    EXPECT_TRUE(duringRun[0].starts_with("vantrel-ffmpeg-progress-")) << duringRun[0];
    expectNoProgressFileLeft();
    EXPECT_EQ(fixtures::childPids(), std::vector<pid_t>{});
    for (double v : percents()) EXPECT_LT(v, 100.0);
}

TEST_F(Engine, MissingFfprobeIsReportedWithAHint) {
    // A process of its own: the tools are located once per process.
    auto run = vidmora::runChild({
        .program = "/usr/bin/env",
        .args = {"PATH=", PROBE_TOOL_PATH, "convert", media.mp4NoSubs(), out.path()},
        .stdoutMode = vidmora::OutputMode::Capture,
    });
    EXPECT_EQ(run.stdoutText,
              "error=get duration: ffprobe: exec: \"ffprobe\": executable file not found in $PATH "
              "(no output — try installing ffmpeg: sudo apt install ffmpeg)\n");
    EXPECT_TRUE(fixtures::listDir(out.path()).empty());
}

// ---- The command-line converter ----

TEST_F(Engine, CommandLineConvertsEachFileAndReportsFailures) {
    auto run = vidmora::runChild({
        .program = CONVERT_CLI_PATH,
        .args = {"--output", out / "new/folder", media.notMedia(), media.mkvWithSubs()},
        .stdoutMode = vidmora::OutputMode::Capture,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().message(), "exit status 1");
    EXPECT_NE(run.stdoutText.find("video: " + (out / "new/folder/clip.mp4") + "\n"), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("subtitles: " + (out / "new/folder/clip.vtt") + "\n"), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("100.00%\n"), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stderrText.find("vidmora-convert: " + media.notMedia() + ": get duration: ffprobe: exit status 1 ("),
              std::string::npos)
        << run.stderrText;
    EXPECT_NE(run.stderrText.find(" [vidmora/ffmpeg] duration=2.0"), std::string::npos) << run.stderrText;
    EXPECT_NE(run.stderrText.find("s, starting ffmpeg with -progress file\n"), std::string::npos) << run.stderrText;
    expectPlayableMp4(out / "new/folder/clip.mp4");
}

// Without a usable hardware encoder (no /dev/dri, no GPU here) --hardware still converts,
// in software, and says why once.
TEST_F(Engine, CommandLineHardwareConvertsWhateverTheMachineHas) {
    auto run = vidmora::runChild({
        .program = CONVERT_CLI_PATH,
        .args = {"--hardware", "--output", out.path(), media.mkvWithSubs()},
        .stdoutMode = vidmora::OutputMode::Capture,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    ASSERT_TRUE(run.status) << run.status.error().message() << "\n" << run.stderrText;
    expectPlayableMp4(out / "clip.mp4");
    const std::string& log = run.stderrText;
    size_t fallback = log.find(" [vidmora/ffmpeg] no hardware H.264 encoder usable (h264_vaapi: ");
    size_t chosen = log.find(" [vidmora/ffmpeg] hardware H.264 encoder: ");
    EXPECT_NE(fallback == std::string::npos, chosen == std::string::npos) << "one choice line: " << log;
    if (!std::filesystem::exists("/dev/dri") && !std::filesystem::exists("/dev/nvidia0")) {
        ASSERT_NE(fallback, std::string::npos) << log;
        std::string line = log.substr(fallback, log.find('\n', fallback) - fallback);
        EXPECT_NE(line.find("h264_vaapi: no render device; h264_nvenc: "), std::string::npos) << line;
        EXPECT_NE(line.find("; h264_qsv: "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("); using libx264")) << line;
    }

    auto help = vidmora::runChild({.program = CONVERT_CLI_PATH, .args = {"--help"}, .stdoutMode = vidmora::OutputMode::Capture});
    ASSERT_TRUE(help.status);
    EXPECT_NE(help.stdoutText.find("--hardware    encode on the video hardware (VA-API, NVENC or Quick Sync"), std::string::npos)
        << help.stdoutText;
    EXPECT_NE(help.stdoutText.find("the software encoder (libx264) is used"), std::string::npos) << help.stdoutText;
}

TEST_F(Engine, CommandLineInterruptKillsFfmpegAndRemovesTheProgressFile) {
    auto cli = vidmora::ChildProcess::start({
        .program = "/usr/bin/env",
        .args = {"TMPDIR=" + tmp.path(), CONVERT_CLI_PATH, "--output", out.path(), media.longClip()},
        .stdoutMode = vidmora::OutputMode::Capture,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    ASSERT_TRUE(cli) << cli.error().message();
    bool running = false;
    for (int i = 0; i < 600 && !running; ++i) {
        running = !fixtures::listDir(tmp.path()).empty();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(running) << "ffmpeg never started";
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(::kill(cli->pid(), SIGINT), 0);
    ASSERT_TRUE(fixtures::waitForExit(cli->pid(), 30s)) << "the converter did not stop";

    auto status = cli->wait();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "exit status 130") << cli->stderrText();
    EXPECT_NE(cli->stderrText().find("ffmpeg: signal: killed"), std::string::npos) << cli->stderrText();
    expectNoProgressFileLeft();
    EXPECT_EQ(fixtures::processesMentioning(tmp.path()), std::vector<pid_t>{}) << "ffmpeg outlived the converter";
}

TEST_F(Engine, CommandLineDrawsABarOnATerminalWithLogLinesAboveIt) {
    // script(1) gives the converter a pseudo-terminal as its standard output.
    std::string command = std::string("'") + CONVERT_CLI_PATH + "' --output '" + out.path() + "' '" + media.mkvWithSubs() + "'";
    auto run = vidmora::runChild({
        .program = "script",
        .args = {"-q", "-e", "-c", command, "/dev/null"},
        .stdoutMode = vidmora::OutputMode::Capture,
    });
    ASSERT_TRUE(run.status) << run.status.error().message() << "\n" << run.stdoutText;
    const std::string& text = run.stdoutText;
    EXPECT_NE(text.find("\r\033[K[##############################] 100.00%  0:0"), std::string::npos) << text;
    EXPECT_NE(text.find("video: " + (out / "clip.mp4")), std::string::npos) << text;

    int logLines = 0;
    for (size_t at = text.find("[vidmora/ffmpeg]"); at != std::string::npos; at = text.find("[vidmora/ffmpeg]", at + 1)) {
        ++logLines;
        size_t cleared = text.rfind("\033[K", at);
        ASSERT_NE(cleared, std::string::npos);
        std::string before = text.substr(cleared + 3, at - cleared - 3);
        EXPECT_TRUE(before.starts_with("20") && before.find('\n') == std::string::npos)
            << "a log line shares its line with the bar: " << fixtures::quoteForTest(before);
    }
    EXPECT_GE(logLines, 1);
}
