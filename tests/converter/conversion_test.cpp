/*
 * Tests the argument builder and the output folder helper on their own, then whole conversions
 * with the real ffmpeg and ffprobe. The whole runs use the Engine fixture: results go to its out
 * folder, progress files are looked for in its tmp folder, and record keeps each reported
 * percentage with the thread that reported it. A run gives either a result or an error, and the
 * tests then compare the folder listing in full, so a stray partial file fails them just as a
 * missing one does. Cases that need ffmpeg to encode a source that could be copied pass kEncode.
 */
#include "converter/conversion.h"
#include "converter/hardware_encoder.h"

#include "base/process.h"
#include "engine_fixture.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace conv = vidmora::converter;
using namespace fixtures;
using namespace std::chrono_literals;

// ---- Pieces that need no ffmpeg ----

TEST(ConversionArgs, InputProgressAdaptationPresetThenOutput) {
    // Joins with single spaces, so the expected text fixes the order and number of arguments. It
    // could not tell one argument holding a space from two, so the inputs here have none.
    auto joined = [](const std::vector<std::string>& args) {
        std::string j;
        for (const auto& a : args) j += (j.empty() ? "" : " ") + a;
        return j;
    };
    // A source that needs nothing: the preset's groups as they are.
    EXPECT_EQ(
        joined(conv::conversionArgs("/v/in.mkv", "/tmp/P", conv::DefaultPreset(), {}, "/out/in.mp4")),
        "-hide_banner -i /v/in.mkv -progress /tmp/P -stats_period 0.5 -c:v libx264 -pix_fmt yuv420p -profile:v high "
        "-level 4.0 -preset medium -crf 20 -c:a aac -profile:a aac_low -b:a 192k -ar 48000 -ac 2 "
        "-movflags +faststart -avoid_negative_ts disabled -write_tmcd 0 -y /out/in.mp4");

    // The groups are positional: video, audio and closing output arguments, then arguments that
    // must stand before -i, then filters that follow the adaptation's own.
    conv::Preset hw{{"-c:v", "h264_vaapi"},
                    {"-c:a", "aac"},
                    {"-y"},
                    {"-vaapi_device", "/dev/dri/renderD128"},
                    {"format=nv12", "hwupload"}};
    // Both sides bring filters, yet ffmpeg must get a single -vf: scale=718:404 comes first, then
    // format=nv12,hwupload, because a software scaler cannot work on frames already uploaded to
    // the device. The rate limits land between the video group and the audio group.
    conv::Adaptation adapted{.maps = {"-map", "0:0", "-map", "0:2"},
                             .videoFilters = {"scale=718:404"},
                             .rateLimits = {"-maxrate", "25000k"},
                             .hasVideo = true};
    // The relative source comes out as ./rel.mkv. With that prefix ffmpeg cannot take a name
    // starting with a dash for an option, or one with a colon for a protocol.
    EXPECT_EQ(joined(conv::conversionArgs("rel.mkv", "/tmp/P", hw, adapted, "/out/x.mp4")),
              "-hide_banner -vaapi_device /dev/dri/renderD128 -i ./rel.mkv -progress /tmp/P -stats_period 0.5 "
              "-map 0:0 -map 0:2 -vf scale=718:404,format=nv12,hwupload -c:v h264_vaapi -maxrate 25000k -c:a aac -y "
              "/out/x.mp4");
}

// Here the preset and the adaptation come from the library's own functions instead of being
// written by hand, so the steps are checked as a chain: encoder, preset, limits, adaptation,
// arguments.
TEST(ConversionArgs, DeviceBeforeInputAndUploadFiltersBeforeEncoder) {
    auto vaapi = conv::vaapiEncoder("/dev/dri/renderD128");
    auto preset = conv::hardwarePresetFor(&vaapi);
    conv::SourceInfo source;
    // Stream index 0 becomes -map 0:0. No audio stream is listed, so there is no second -map,
    // though the preset's audio options still appear.
    source.video.push_back({.index = 0, .codec = "h264", .width = 1280, .height = 720, .frameRate = {25, 1}});
    auto adapted = conv::adaptSource(source, preset.target, conv::limitsOf(preset.target));
    ASSERT_TRUE(adapted) << adapted.error().message();
    auto args = conv::conversionArgs("/v/in.mkv", "/tmp/P", preset, *adapted, "/out/in.mp4");
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    // The rate options go together: the buffer of 31250k is 1.25 times the maximum rate of 25000k.
    EXPECT_EQ(
        joined,
        "-hide_banner -vaapi_device /dev/dri/renderD128 -i /v/in.mkv -progress /tmp/P -stats_period 0.5 -map 0:0 "
        "-vf format=nv12,hwupload -c:v h264_vaapi -profile:v high -level 4 -b:v 5M -maxrate 25000k -bufsize 31250k "
        "-c:a aac -profile:a aac_low -b:a 192k -ar 48000 -ac 2 "
        "-movflags +faststart -avoid_negative_ts disabled -write_tmcd 0 -y /out/in.mp4");
}

// Each created level is checked, not just the last, because the parents need usable permissions as
// well.
TEST(EnsureOutputDir, CreatesParentsAndAcceptsExistingFolders) {
    TempDir t;
    // The modes below depend on the umask: 0777 under 022 gives 0755, but under 077 it would give
    // 0700. The umask belongs to the whole process, so it is put back before the first ASSERT,
    // which could return early and leave it set for later tests.
    mode_t old = ::umask(022);
    auto made = conv::EnsureOutputDir(t / "a/b/c");
    ::umask(old);
    ASSERT_TRUE(made) << made.error().message();
    struct stat st {};
    for (const char* p : {"a", "a/b", "a/b/c"}) {
        ASSERT_EQ(::stat((t / p).c_str(), &st), 0) << p;
        // The mask 07777 drops the file type bits and keeps the permissions along with setuid,
        // setgid and sticky, so an unexpected special bit fails too.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    }
    EXPECT_TRUE(conv::EnsureOutputDir(t / "a/b/c"));
    // A trailing slash names the same folder and must not be taken for one more, empty level.
    EXPECT_TRUE(conv::EnsureOutputDir(t / "a/b/c/"));
}

// Both paths give the same message: for file/sub the error names the component in the way, "file",
// and not the whole path that was asked for.
TEST(EnsureOutputDir, FailsWithTheSystemTextOnFilesInTheWay) {
    TempDir t;
    fixtures::writeFile(t / "file", "x");
    for (std::string path : {t / "file", t / "file/sub"}) {
        auto made = conv::EnsureOutputDir(path);
        ASSERT_FALSE(made) << path;
        EXPECT_EQ(made.error().message(), "mkdir " + (t / "file") + ": Not a directory");
        // The system's error code is kept beside the text, so callers can test for the condition
        // without parsing the message.
        EXPECT_TRUE(made.error().is(std::errc::not_a_directory));
    }
}

// ---- With the real ffmpeg and ffprobe ----

TEST_F(Engine, ConvertsMkvAndWritesTheFirstSubtitleStream) {
    // A person's subtitle file of that name is there before, and names are taken while it
    // converts: each stays as it was and the results share the next stem free for both.
    fixtures::writeFile(out / "clip.vtt", "WEBVTT\n\nstale\n");
    // These appear at the report of 100, before the results take their final names. "clip" is
    // already out because of clip.vtt, "clip (2)" loses its .mp4 and "clip (3)" its .vtt, so the
    // pair lands on "clip (4)". The video alone could have had "clip (3)", but the two must share
    // a stem.
    const std::vector<std::string> takenMeanwhile = {"clip (2).mp4", "clip (3).vtt"};
    // The empty first argument is a stop token without a source, so this run cannot be cancelled.
    auto result = conv::convertToMP4({}, media.mkvWithSubs(), out.path(), conv::DefaultPreset(), [&](double p) {
        record(p);
        if (p == 100)
            for (const auto& name : takenMeanwhile) fixtures::writeFile(out / name, "theirs");
    });
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->videoPath, out / "clip (4).mp4");
    EXPECT_EQ(result->vttPath, out / "clip (4).vtt");
    expectPlayableMp4(result->videoPath, Video::Copied);
    EXPECT_EQ(fixtures::readFile(out / "clip.vtt"), "WEBVTT\n\nstale\n");
    for (const auto& name : takenMeanwhile) EXPECT_EQ(fixtures::readFile(out / name), "theirs") << name;
    // The listing is in byte order: the space in "clip (2)" sorts before the dot in "clip.vtt".
    EXPECT_EQ(fixtures::listDir(out.path()),
              (std::vector<std::string>{"clip (2).mp4", "clip (3).vtt", "clip (4).mp4", "clip (4).vtt", "clip.vtt"}));

    std::string vtt = fixtures::readFile(result->vttPath);
    EXPECT_TRUE(vtt.starts_with("WEBVTT")) << vtt;
    EXPECT_NE(vtt.find(fixtures::kFirstCue), std::string::npos) << vtt;
    // The source carries more than one set of cues. The second cue's absence shows that a single
    // stream was written and not all of them merged.
    EXPECT_EQ(vtt.find(fixtures::kSecondCue), std::string::npos) << vtt;
    EXPECT_EQ(vtt.find("stale"), std::string::npos) << vtt;

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, 100.0);
    EXPECT_EQ(reports.back().second, std::this_thread::get_id()) << "the final 100 comes from the caller's thread";
    expectNoProgressFileLeft();
}

// A source without subtitles is a success with an empty vttPath, not an error, and no .vtt file is
// made. A null progress callback is accepted.
TEST_F(Engine, MovWithoutSubtitlesGivesNoSubtitlePath) {
    auto result = conv::convertToMP4({}, media.mov(), out.path(), conv::DefaultPreset(), nullptr);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->videoPath, out / "clip.mp4");
    EXPECT_EQ(result->vttPath, "");
    expectPlayableMp4(result->videoPath, Video::Encoded);
    EXPECT_EQ(fixtures::listDir(out.path()), std::vector<std::string>{"clip.mp4"});
}

// The source lies in the output folder under the very name its result would take. The result then
// gets the suffix _converted instead of a number, and the source is compared byte for byte with
// what it held before.
TEST_F(Engine, MP4SourceIsNeverOverwritten) {
    std::string source = out / "clip.mp4";
    std::filesystem::copy_file(media.mp4NoSubs(), source);
    const std::string before = fixtures::readFile(source);

    auto result = conv::convertToMP4({}, source, out.path(), conv::DefaultPreset(), nullptr);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->videoPath, out / "clip_converted.mp4");
    EXPECT_EQ(fixtures::readFile(source), before);
    expectPlayableMp4(result->videoPath, Video::Copied);
}

// The list of packet sizes serves as a fingerprint of a stream: a copy keeps it, while a new
// encode would change it.
TEST_F(Engine, AFittingSourceIsCopiedPacketForPacket) {
    auto result = conv::convertToMP4({}, media.fitting(), out.path(), conv::DefaultPreset(), record);
    ASSERT_TRUE(result) << result.error().message();
    const std::string sourceVideo = packetSizes(media.fitting(), "v");
    // Two empty lists would compare equal, so without this check a probe that found nothing would
    // pass as a perfect copy.
    ASSERT_FALSE(sourceVideo.empty());
    EXPECT_EQ(packetSizes(result->videoPath, "v"), sourceVideo) << "the video was not copied as it is";
    EXPECT_EQ(packetSizes(result->videoPath, "a"), packetSizes(media.fitting(), "a"))
        << "the audio was not copied as it is";
    expectPlayableMp4(result->videoPath, Video::Copied);
    EXPECT_EQ(decodeErrors(result->videoPath), "");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, 100.0);
    expectNoProgressFileLeft();
}

// The counterpart of the copied case: this source does not fit the default preset's level of 4.0,
// so without kEncode its packets must still differ from the source's.
TEST_F(Engine, ASourceBeyondTheLevelIsEncoded) {
    auto result = conv::convertToMP4({}, media.level51(), out.path(), conv::DefaultPreset(), nullptr);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_NE(packetSizes(result->videoPath, "v"), packetSizes(media.level51(), "v"));
    expectPlayableMp4(result->videoPath, Video::Encoded);
    EXPECT_EQ(decodeErrors(result->videoPath), "");
}

// The duration is probed before ffmpeg is started, so this failure carries the "get duration"
// prefix, with no progress reported and nothing written to the output folder.
TEST_F(Engine, NonMediaSourceFailsBeforeAnythingStarts) {
    auto result = conv::convertToMP4({}, media.notMedia(), out.path(), conv::DefaultPreset(), record);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("get duration: ffprobe: exit status 1 ("))
        << result.error().message();
    EXPECT_TRUE(percents().empty());
    EXPECT_TRUE(fixtures::listDir(out.path()).empty());
    expectNoProgressFileLeft();
}

TEST_F(Engine, FfmpegFailureCarriesItsLastOutputLines) {
    // The macOS hardware preset: this ffmpeg has no VideoToolbox encoder.
    conv::Preset videoToolbox = conv::DefaultPreset();
    videoToolbox.VideoArgs = {"-c:v", "h264_videotoolbox", "-profile:v", "high",      "-level", "4.0", "-b:v",
                              "5M",   "-pix_fmt",          "yuv420p",    "-allow_sw", "1"};
    // kEncode is needed here: this source fits the target and would be copied, so the missing
    // encoder would never be asked for and the run would succeed.
    auto result = conv::convertToMP4({}, media.mkvWithSubs(), out.path(), videoToolbox, record, kEncode);
    ASSERT_FALSE(result);
    const std::string& msg = result.error().message();
    EXPECT_TRUE(msg.starts_with("ffmpeg: exit status ")) << msg;
    auto tailAt = msg.find("\nLast ffmpeg output: ");
    ASSERT_NE(tailAt, std::string::npos) << msg;
    // The newline in front of the tail is skipped, so the check below can require that the tail
    // itself holds none: ffmpeg's last lines must be folded into one.
    std::string tail = msg.substr(tailAt + 1);
    // ffmpeg 5.1 refuses the encoder's private option before it gets to the encoder itself.
    EXPECT_TRUE(tail.find("Option not found") != std::string::npos || tail.find("Unknown encoder") != std::string::npos)
        << msg;
    EXPECT_EQ(tail.find('\n'), std::string::npos);
    EXPECT_EQ(tail.find("ffmpeg version"), std::string::npos) << tail;
    EXPECT_EQ(fixtures::listDir(out.path()), std::vector<std::string>{}) << "a failed run leaves nothing";
    // The bare exit status stays reachable as the cause, apart from the longer message wrapped
    // around it.
    EXPECT_TRUE(result.error().cause() && result.error().cause()->message().starts_with("exit status "));
    EXPECT_TRUE(percents().empty());
    expectNoProgressFileLeft();
}

TEST_F(Engine, ReportsRisingProgressAndOneFinalHundred) {
    auto result = conv::convertToMP4({}, media.longClip(), out.path(), conv::DefaultPreset(), record, kEncode);
    ASSERT_TRUE(result) << result.error().message();
    auto p = percents();
    // front() and back() on an empty vector are undefined, so this has to stop the test. At least
    // two reports also means one came before the final 100.
    ASSERT_GE(p.size(), 2u);
    EXPECT_GE(p.front(), 0.0);
    EXPECT_LT(p.front(), 100.0);
    // The last pair is left out. For 0, 40, 80, 100 the loop compares 0 with 40 and 40 with 80. A
    // measured value that reaches 100 just before the final report is therefore allowed.
    for (size_t i = 1; i + 1 < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]) << "only changes are reported";
    EXPECT_EQ(p.back(), 100.0);
    for (double v : p) EXPECT_LE(v, 100.0);
    expectNoProgressFileLeft();
}

TEST_F(Engine, CancellingKillsFfmpegAndCleansUp) {
    std::stop_source cancel;
    // The promise carries the first report from the converting thread to the test, so cancelling
    // happens while ffmpeg is known to be at work.
    std::promise<bool> firstReport;
    auto reported = firstReport.get_future();
    std::once_flag once;
    std::vector<std::string> duringRun;
    auto onProgress = [&](double p) {
        record(p);
        // A second set_value on the same promise would throw, hence call_once. The listing is
        // taken here because the progress file exists only while the run lasts, and it is stored
        // before the promise is set.
        std::call_once(once, [&] {
            duringRun = fixtures::listDir(tmp.path());
            firstReport.set_value(true);
        });
    };
    // The order of declarations matters. The task uses cancel and the locals above by reference,
    // so they must outlive run. The future's destructor blocks until the task ends, so stopOnExit
    // is declared after run and destroyed before it.
    auto run = std::async(std::launch::async, [&] {
        return conv::convertToMP4(cancel.get_token(), media.longClip(), out.path(), conv::DefaultPreset(), onProgress,
                                  kEncode);
    });
    // Whatever fails below, the run is stopped before the future waits for it.
    std::unique_ptr<std::stop_source, void (*)(std::stop_source*)> stopOnExit(
        &cancel, [](std::stop_source* s) { s->request_stop(); });
    ASSERT_EQ(reported.wait_for(60s), std::future_status::ready) << "no progress within a minute";
    cancel.request_stop();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "the run did not end after cancelling";

    auto result = run.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("ffmpeg: signal: killed")) << result.error().message();
    // Stops the test before duringRun[0] is read from an empty list. Exactly one entry also shows
    // that the run puts nothing but its progress file in tmp.
    ASSERT_EQ(duringRun.size(), 1u);
    EXPECT_TRUE(duringRun[0].starts_with(conv::kProgressFilePrefix)) << duringRun[0];
    expectNoProgressFileLeft();
    EXPECT_EQ(fixtures::listDir(out.path()), std::vector<std::string>{}) << "no partial MP4 is left";
    // ffmpeg must be gone by the time convertToMP4 returns, not at some later moment.
    EXPECT_EQ(fixtures::childPids(), std::vector<pid_t>{});
    // A cancelled run must not send the final 100, which callers would take for success.
    for (double v : percents()) EXPECT_LT(v, 100.0);
}

namespace {
// A tmpfs of `size` mounted on dir for the life of the object, when this process may mount.
class SmallFileSystem {
public:
    // Mounting needs privileges that a test run may lack. A failure is kept for the caller to ask
    // about, so the test can be skipped instead of failed.
    SmallFileSystem(const std::string& dir, const char* size) : dir_(dir) {
        ::mkdir(dir.c_str(), 0755);
        mounted_ =
            ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (std::string("size=") + size).c_str()) == 0;
        // The text is copied at once, because later calls may change errno or reuse the buffer
        // strerror returns.
        if (!mounted_) error_ = std::strerror(errno);
    }
    // The lazy unmount works even while something still holds a file open there, so a busy mount
    // does not get in the way when the fixture's folders are removed. It runs at the end of the
    // test body, before the fixture is torn down.
    ~SmallFileSystem() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Empty unless the mount failed.
    const std::string& error() const { return error_; }

private:
    std::string dir_, error_;
    bool mounted_ = false;
};
}  // namespace

TEST_F(Engine, AFullDiskIsNamedAndNothingPartialIsLeft) {
    // Only the results go to this small disk. The progress file lives in the fixture's tmp folder,
    // so the space runs out on the MP4 and not on the bookkeeping.
    SmallFileSystem small(out / "small", "5m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a 5 MB tmpfs here: " << small.error();
    auto result = conv::convertToMP4({}, media.noisyClip(), out / "small", conv::DefaultPreset(), record);
    ASSERT_FALSE(result) << "an MP4 of about 9 MB fitted into 5 MB";
    const std::string& msg = result.error().message();
    EXPECT_NE(msg.find("No space left on device"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("[libx264"), std::string::npos) << "encoder statistics instead of the cause: " << msg;
    // The video is written under a hidden name until it is complete. That name means nothing to
    // the user, so it must not show up in the message.
    EXPECT_EQ(msg.find("/."), std::string::npos) << "the temporary name leaked into the message: " << msg;
    EXPECT_EQ(fixtures::listDir(out / "small"), std::vector<std::string>{});
    expectNoProgressFileLeft();
}

// Two runs that know nothing of each other choose the same names; the one that finishes
// second moves on at its commit instead of replacing the first one's files.
TEST_F(Engine, TwoRunsOfOneSourceIntoOneFolderKeepBothResults) {
    // The source is made before the runs start: making it is not safe from two threads.
    const std::string source = media.mkvWithSubs();
    auto convert = [&] { return conv::convertToMP4({}, source, out.path(), conv::DefaultPreset(), nullptr); };
    // Without std::launch::async the library may defer both tasks until get() and run them one
    // after the other, so the names would never be contested.
    auto first = std::async(std::launch::async, convert);
    auto second = std::async(std::launch::async, convert);
    ASSERT_EQ(first.wait_for(100s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(100s), std::future_status::ready);
    std::vector<std::string> videos;
    for (auto* run : {&first, &second}) {
        auto result = run->get();
        ASSERT_TRUE(result) << result.error().message();
        // Cutting the four characters of ".mp4" leaves the stem: "clip (2).mp4" must come with
        // "clip (2).vtt", never with the other run's subtitles.
        EXPECT_EQ(result->vttPath, result->videoPath.substr(0, result->videoPath.size() - 4) + ".vtt");
        videos.push_back(result->videoPath);
    }
    // Either run may finish first, so which one gets "clip.mp4" is open. Sorting makes the
    // comparison independent of that.
    std::sort(videos.begin(), videos.end());
    EXPECT_EQ(videos, (std::vector<std::string>{out / "clip (2).mp4", out / "clip.mp4"}));
    EXPECT_EQ(fixtures::listDir(out.path()),
              (std::vector<std::string>{"clip (2).mp4", "clip (2).vtt", "clip.mp4", "clip.vtt"}));
    for (const auto& video : videos) {
        expectPlayableMp4(video, Video::Copied);
        // Decoding to the null muxer reads the whole file and writes nothing. At -v error a sound
        // file prints nothing, so damage from two runs writing into one file would show here.
        auto decode = vidmora::runChild({.program = "ffmpeg",
                                         .args = {"-v", "error", "-i", video, "-f", "null", "-"},
                                         .stderrMode = vidmora::ErrorOutputMode::Capture});
        EXPECT_TRUE(decode.status) << decode.stderrText;
        EXPECT_EQ(decode.stderrText, "");
    }
    EXPECT_NE(fixtures::readFile(out / "clip (2).vtt").find(fixtures::kFirstCue), std::string::npos);
}

TEST_F(Engine, MissingFfprobeIsReportedWithAHint) {
    // A process of its own: the tools are located once per process.
    auto run = vidmora::runChild({
        .program = "/usr/bin/env",
        .args = {"PATH=", PROBE_TOOL_PATH, "convert", media.mp4NoSubs(), out.path()},
        .stdoutMode = vidmora::OutputMode::Capture,
    });
    // The empty PATH makes the search for ffprobe fail, while env and the probe program are
    // started by their own paths. The probe prints the error on its standard output.
    EXPECT_EQ(run.stdoutText,
              "error=get duration: ffprobe: exec: \"ffprobe\": executable file not found in $PATH "
              "(no output — try installing ffmpeg: sudo apt install ffmpeg)\n");
    EXPECT_TRUE(fixtures::listDir(out.path()).empty());
}
