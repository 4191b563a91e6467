/*
 * Checks the conversion engine from its parsers and argument builders up to whole runs of ffmpeg,
 * ffprobe and the command-line converter. The first tests work on literals, structs and plain
 * folders. The later ones use the Engine fixture, which points TMPDIR at a folder of its own and
 * borrows its sources from one Media object that makes a clip on first request and keeps it for
 * later tests. A typical test converts a clip, inspects the result with ffprobe and then looks
 * through both folders for leftovers. Media takes no lock, so two threads must not ask it for
 * clips at the same time.
 */
#include "converter/ffmpeg.h"
#include "converter/hardware_encoder.h"

#include "base/process.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <boost/json.hpp>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace conv = vidmora::converter;
namespace json = boost::json;
using fixtures::TempDir;
using namespace std::chrono_literals;

// ---- Pieces that need no ffmpeg ----

TEST(DurationParse, ScansTheLeadingNumber) {
    // An empty want means that the scan must fail. Leading blanks and trailing text are both
    // accepted, so "  12.5 seconds" gives 12.5, while "N/A", which ffprobe prints for an unknown
    // value, has no leading number and fails.
    struct Case {
        std::string text;
        std::optional<double> want;
    } cases[] = {
        {"734.558000", 734.558},
        {"5", 5.0},
        {"  12.5 seconds", 12.5},
        {"-3", -3.0},
        {"1e2", 100.0},
        {"", {}},
        {"   ", {}},
        {"N/A", {}},
    };
    for (const auto& c : cases) {
        auto got = conv::scanFloat(c.text);
        // This has to be an ASSERT: the lines below dereference both optionals and rely on the two
        // agreeing about having a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
        }
    }
    // Empty input has an error text of its own, so callers can see that nothing was printed at
    // all.
    EXPECT_EQ(conv::scanFloat("").error().message(), "unexpected EOF");
}

// The container's duration is taken first, then the longest stream's: 3.5 and 4.25 give 4.25.
// "N/A" and zero both count as unknown. An unknown duration is still a successful parse with an
// empty optional, so whoever uses it has to check.
TEST(ProbeParse, ReadsStreamsAndFallsBackForTheDuration) {
    struct Case {
        std::string output;
        std::optional<double> duration;
    } cases[] = {
        {R"({"format":{"filename":"a.mkv","duration":"734.558000","tags":{"x":1}}})", 734.558},
        // A live recording or raw stream: the longest stream says, else nothing does.
        {R"({"streams":[{"codec_type":"video","duration":"3.5"},{"codec_type":"audio","duration":"4.25"}],"format":{}})",
         4.25},
        {R"({"streams":[{"codec_type":"video"}],"format":{"duration":"N/A"}})", std::nullopt},
        {R"({"format":{"duration":"0.000000"}})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = conv::parseProbeOutput(c.output);
        ASSERT_TRUE(got) << c.output << ": " << got.error().message();
        EXPECT_EQ(got->durationSeconds, c.duration) << c.output;
    }

    // One probe result with five streams covers the sorting into lists: two video streams, one
    // audio, one subtitle, and a data stream that ends up in none of them.
    auto info = conv::parseProbeOutput(R"({"streams":[
        {"index":0,"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"r_frame_rate":"60000/1001",
         "avg_frame_rate":"0/0","field_order":"tt","color_transfer":"arib-std-b67","sample_aspect_ratio":"16:15",
         "side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}],"disposition":{"default":1,"attached_pic":0}},
        {"index":1,"codec_type":"audio","codec_name":"aac","channels":6,"disposition":{"default":1}},
        {"index":2,"codec_type":"subtitle","codec_name":"dvd_subtitle"},
        {"index":3,"codec_type":"video","codec_name":"mjpeg","width":600,"height":600,"disposition":{"attached_pic":1}},
        {"index":4,"codec_type":"data"}],"format":{"duration":"2.0"}})");
    ASSERT_TRUE(info) << info.error().message();
    // The cover picture at index 3 counts as a video stream here, which makes two. It is told
    // apart only by its attachedPicture flag, checked below.
    ASSERT_EQ(info->video.size(), 2u);
    const auto& v = info->video[0];
    EXPECT_EQ(v.width, 1920);
    EXPECT_EQ(v.frameRate, (conv::Rational{60000, 1001}));
    // ffprobe writes 0/0 for a rate it does not know. That parses without an error into a Rational
    // that is not valid, so valid() has to be asked before dividing.
    EXPECT_FALSE(v.averageFrameRate.valid());
    EXPECT_EQ(v.sampleAspect, (conv::Rational{16, 15}));
    EXPECT_EQ(v.fieldOrder, "tt");
    EXPECT_EQ(v.colorTransfer, "arib-std-b67");
    // The rotation is not a field of the stream itself; it is dug out of the Display Matrix entry
    // in side_data_list, with its sign kept.
    EXPECT_EQ(v.rotation, -90);
    EXPECT_TRUE(v.isDefault);
    EXPECT_TRUE(info->video[1].attachedPicture);
    ASSERT_EQ(info->audio.size(), 1u);
    EXPECT_EQ(info->audio[0].channels, 6);
    ASSERT_EQ(info->subtitles.size(), 1u);
    EXPECT_EQ(info->subtitles[0].codec, "dvd_subtitle");

    // Only stdout is parsed, so ffprobe's warnings never reach the parser; what is no JSON fails.
    for (std::string bad : {"", "not json", "[1,2]"}) {
        // "[1,2]" is well-formed JSON but no object, and must fail with the same prefix as text
        // that is no JSON at all.
        auto got = conv::parseProbeOutput(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_TRUE(got.error().message().starts_with("ffprobe parse: ")) << got.error().message();
    }
}

// Carriage returns are treated as a terminal would show them. In "frame=  1 fps=0.0\rframe=  9
// fps=0.0\rlast words" each part overwrites the one before, so "last words" is left. A carriage
// return right before the newline does not wipe its line: "a\r\n" still gives "a".
TEST(FfmpegErrorTail, NamesTheLinesThatExplainTheFailure) {
    // Put before a case, this stands for the version header ffmpeg prints at the start. Its lines,
    // indented ones included, must be dropped and not counted among the five that are kept.
    const std::string banner =
        "ffmpeg version 5.1.8-0+deb12u1 Copyright (c) 2000-2025 the FFmpeg developers\n"
        "  built with gcc 12 (Debian 12.2.0-14+deb12u1)\n"
        "  configuration: --prefix=/usr --extra-version=0+deb12u1 --enable-gpl\n"
        "  libavutil      57. 28.100 / 57. 28.100\n";
    struct Case {
        std::string stderrText, tail;
    } cases[] = {
        {"", ""},
        {"l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n", "\nLast ffmpeg output: l4 | l5 | l6 | l7 | l8"},
        {"  only line  \n", "\nLast ffmpeg output: only line"},
        {" \n\t \n", "\nLast ffmpeg output: "},
        // What a terminal shows of a line rewritten with carriage returns.
        {"a\r\nframe=  1 fps=0.0\rframe=  9 fps=0.0\rlast words\n", "\nLast ffmpeg output: a | last words"},
        // No banner: the option error is what explains it.
        {banner + "Unrecognized option 'allow_sw'.\nError splitting the argument list: Option not found\n",
         "\nLast ffmpeg output: Unrecognized option 'allow_sw'. | Error splitting the argument list: Option not found"},
        // A full disk: the line that says so, not x264's closing statistics.
        {banner + "Input #0, matroska,webm, from 'in.mkv':\n"
                  "frame=  100 fps= 50 q=29.0 size=    4864kB time=00:00:03.96 bitrate=10051.1kbits/s speed=1.98x\r"
                  "av_interleaved_write_frame(): No space left on device\n"
                  "[mp4 @ 0x55d1] Application provided invalid, non monotonically increasing dts to muxer\n"
                  "Error writing trailer of /out/clip.mp4: No space left on device\n"
                  "frame=  120 fps= 48 q=-1.0 Lsize=    5112kB time=00:00:04.76 bitrate=8790.2kbits/s speed=1.9x\n"
                  "video:5000kB audio:100kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 0.2%\n"
                  "[libx264 @ 0x55d2] frame I:1     Avg QP:20.00  size: 60000\n"
                  "[libx264 @ 0x55d2] mb I  I16..4: 10.0% 80.0% 10.0%\n"
                  "[libx264 @ 0x55d2] kb/s:8400.00\n"
                  "[aac @ 0x55d3] Qavg: 200.000\n"
                  "Conversion failed!\n",
         "\nLast ffmpeg output: av_interleaved_write_frame(): No space left on device | "
         "[mp4 @ 0x55d1] Application provided invalid, non monotonically increasing dts to muxer | "
         "Error writing trailer of /out/clip.mp4: No space left on device"},
    };
    // The whole tail is compared, so the order of the lines matters as much as which of them are
    // picked.
    for (const auto& c : cases) EXPECT_EQ(conv::ffmpegErrorTail(c.stderrText), c.tail) << c.stderrText;
}

// The order of the arguments is part of the contract, because ffmpeg applies options to the next
// file named: device options must precede -i, and everything about the output must stand between
// -i and the output path.
TEST(ConversionArgs, InputProgressAdaptationPresetThenOutput) {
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
        "-movflags +faststart -avoid_negative_ts make_zero -y /out/in.mp4");

    // The fields are given by position: video arguments, audio arguments, closing arguments,
    // arguments that go before the input, and the filters that upload frames to the device.
    conv::Preset hw{{"-c:v", "h264_vaapi"},
                    {"-c:a", "aac"},
                    {"-y"},
                    {"-vaapi_device", "/dev/dri/renderD128"},
                    {"format=nv12", "hwupload"}};
    // The upload filters already stand at the end of this chain. The expected -vf has them once,
    // so conversionArgs takes the chain from the adaptation and must not add the preset's filters
    // again.
    conv::Adaptation adapted{.maps = {"-map", "0:0", "-map", "0:2"},
                             .videoFilters = {"scale=718:404", "format=nv12", "hwupload"},
                             .outputArgs = {"-maxrate", "25000k"}};
    // A relative source gets "./" in front, while the absolute path above stayed as it was. The
    // adaptation's own output arguments land after the preset's video arguments and before the
    // audio ones.
    EXPECT_EQ(joined(conv::conversionArgs("rel.mkv", "/tmp/P", hw, adapted, "/out/x.mp4")),
              "-hide_banner -vaapi_device /dev/dri/renderD128 -i ./rel.mkv -progress /tmp/P -stats_period 0.5 "
              "-map 0:0 -map 0:2 -vf scale=718:404,format=nv12,hwupload -c:v h264_vaapi -maxrate 25000k -c:a aac -y "
              "/out/x.mp4");
}

// Runs the real chain for a hardware encoder: vaapiEncoder describes the device, hardwarePresetFor
// turns it into a preset, adaptSource fits that to the source, and conversionArgs lays out the
// result. Here it is adaptSource that brings the upload filters into the filter chain.
TEST(ConversionArgs, DeviceBeforeInputAndUploadFiltersBeforeEncoder) {
    auto vaapi = conv::vaapiEncoder("/dev/dri/renderD128");
    auto preset = conv::hardwarePresetFor(&vaapi);
    conv::SourceInfo source;
    // 1280x720 at 25 frames a second needs no scaling or rate change, so the expected filter chain
    // holds nothing but the two upload steps.
    source.video.push_back({.index = 0, .codec = "h264", .width = 1280, .height = 720, .frameRate = {25, 1}});
    auto adapted = conv::adaptSource(source, preset);
    ASSERT_TRUE(adapted) << adapted.error().message();
    auto args = conv::conversionArgs("/v/in.mkv", "/tmp/P", preset, *adapted, "/out/in.mp4");
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    EXPECT_EQ(
        joined,
        "-hide_banner -vaapi_device /dev/dri/renderD128 -i /v/in.mkv -progress /tmp/P -stats_period 0.5 -map 0:0 "
        "-vf format=nv12,hwupload -c:v h264_vaapi -profile:v high -level 4 -b:v 5M -maxrate 25000k -bufsize 31250k "
        "-c:a aac -profile:a aac_low -b:a 192k -ar 48000 -ac 2 "
        "-movflags +faststart -avoid_negative_ts make_zero -y /out/in.mp4");
}

TEST(EnsureOutputDir, CreatesParentsAndAcceptsExistingFolders) {
    TempDir t;
    // The umask decides the mode of new folders, so it is fixed for the call: 0777 without 022 is
    // 0755. It belongs to the whole process and is put back before the first ASSERT, which could
    // leave the test early.
    mode_t old = ::umask(022);
    auto made = conv::EnsureOutputDir(t / "a/b/c");
    ::umask(old);
    ASSERT_TRUE(made) << made.error().message();
    struct stat st {};
    // The parents are checked as well as the last folder, since a single call has to make all
    // three with the same mode.
    for (const char* p : {"a", "a/b", "a/b/c"}) {
        ASSERT_EQ(::stat((t / p).c_str(), &st), 0) << p;
        // The mask drops the file type from st_mode but keeps the setuid, setgid and sticky bits,
        // so a stray one of those would fail the comparison.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    }
    // A folder that is already there is a success, with or without a trailing slash.
    EXPECT_TRUE(conv::EnsureOutputDir(t / "a/b/c"));
    EXPECT_TRUE(conv::EnsureOutputDir(t / "a/b/c/"));
}

TEST(EnsureOutputDir, FailsWithTheSystemTextOnFilesInTheWay) {
    TempDir t;
    fixtures::writeFile(t / "file", "x");
    // Both paths must name the same culprit. For file/sub the message gives the file that blocks
    // the way, not the path asked for. For the file itself the reason is still "Not a directory",
    // where a bare mkdir would answer that the file exists.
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
    // The object is built on the first call and lives until the process ends, so clips outlast the
    // single tests. The language makes that construction thread-safe, but not the calls made on
    // the object afterwards.
    static Media& get() {
        static Media media;
        return media;
    }
    // The two subtitle streams carry different cues, so a test can tell from the text alone which
    // of them was extracted.
    std::string mkvWithSubs() {
        return once(mkvWithSubs_, "clip.mkv", [&](const std::string& out) {
            fixtures::writeFile(dir_ / "first.srt", fixtures::srtWithCue(fixtures::kFirstCue));
            fixtures::writeFile(dir_ / "second.srt", fixtures::srtWithCue(fixtures::kSecondCue));
            return fixtures::makeClip(out, {.srtFiles = {dir_ / "first.srt", dir_ / "second.srt"}});
        });
    }
    std::string mp4NoSubs() {
        return once(mp4NoSubs_, "plain.mp4", [](const std::string& out) { return fixtures::makeClip(out, {}); });
    }
    // MPEG-4 video and PCM audio are both outside the target format, which forces a real encode
    // even where copying is allowed.
    std::string mov() {
        return once(mov_, "clip.mov", [](const std::string& out) {
            return fixtures::makeClip(out, {.codecArgs = {"-c:v", "mpeg4", "-c:a", "pcm_s16le"}});
        });
    }
    // Long enough for several progress ticks.
    std::string longClip() {
        return once(long_, "long.mkv",
                    [](const std::string& out) { return fixtures::makeClip(out, {.seconds = 20, .size = "640x360"}); });
    }
    // Long and large enough that encoding it runs well past the first seconds of a run.
    std::string slowClip() {
        // The terminal test's pattern ends in this file name, so renaming the clip here would keep
        // that pattern from ever matching.
        return once(slow_, "slow.mkv", [](const std::string& out) {
            return fixtures::makeClip(
                out, {.seconds = 90, .size = "1280x720", .codecArgs = {"-c:v", "mpeg4", "-c:a", "mp2"}});
        });
    }
    // Noise compresses badly: a few seconds make an MP4 of several megabytes.
    std::string noisyClip() {
        // allf=t makes the noise change from frame to frame, which defeats prediction between
        // frames, and the low -crf keeps the noise instead of smoothing it away. The full-disk
        // test needs the result to outgrow its 5 MB file system.
        return once(noisy_, "noisy.mkv", [](const std::string& out) {
            return fixtures::runFFmpeg({"-f", "lavfi", "-i",
                                        "testsrc2=size=640x360:rate=25:duration=3,noise=alls=40:allf=t", "-f", "lavfi",
                                        "-i", "sine=duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-crf",
                                        "10", "-c:a", "aac", "-y", out});
        });
    }
    // Already what the target is: H.264 High (with B-frames) at its own level 3.0, AAC-LC 48 kHz stereo.
    std::string fitting() {
        // No -level is passed, so x264 writes the lowest level that holds 640x360 at 30 frames a
        // second. The log test further down expects exactly that, "h264 High 3.0".
        return once(fitting_, "fitting.mkv", [](const std::string& out) {
            return fixtures::runFFmpeg({"-f",      "lavfi",    "-i",         "testsrc2=size=640x360:rate=30:duration=3",
                                        "-f",      "lavfi",    "-i",         "sine=duration=3:sample_rate=48000",
                                        "-ac",     "2",        "-c:v",       "libx264",
                                        "-preset", "veryfast", "-profile:v", "high",
                                        "-c:a",    "aac",      "-y",         out});
        });
    }
    // The same, labelled level 5.1: more than the device promises to decode.
    std::string level51() {
        // Only the label differs from fitting(): size, rate and profile are the same. A test with
        // this clip therefore shows that the declared level alone is enough to rule out a copy.
        return once(level51_, "level51.mkv", [](const std::string& out) {
            return fixtures::runFFmpeg({"-f",      "lavfi",    "-i",         "testsrc2=size=640x360:rate=30:duration=3",
                                        "-f",      "lavfi",    "-i",         "sine=duration=3:sample_rate=48000",
                                        "-ac",     "2",        "-c:v",       "libx264",
                                        "-preset", "veryfast", "-profile:v", "high",
                                        "-level",  "5.1",      "-c:a",       "aac",
                                        "-y",      out});
        });
    }
    // The name ends in .mkv although the content is plain text, so a failure has to come from
    // reading the file and not from its extension.
    std::string notMedia() {
        return once(notMedia_, "notes.mkv", [](const std::string& out) {
            fixtures::writeFile(out, "these are notes, not a video\n");
            return vidmora::ok();
        });
    }

private:
    // An empty slot means not made yet; after that the stored path is returned without running
    // make again. A failed make is recorded as a test failure, but the path is stored all the
    // same, so later tests get it too and do not try again.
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
    // One slot for each clip, holding its full path once the clip has been made.
    std::string mkvWithSubs_, mp4NoSubs_, mov_, long_, slow_, noisy_, fitting_, level51_, notMedia_;
};

// Gives the first stream of the type, or null when there is none or the probe result is no object.
// The pointer leads into probe, so the caller has to keep that value alive while using it.
const json::object* streamOfType(const json::value& probe, std::string_view type) {
    if (!probe.is_object()) return nullptr;
    for (const auto& s : probe.at("streams").as_array()) {
        if (s.at("codec_type").as_string() == type) return &s.as_object();
    }
    return nullptr;
}

// Encoded: what the preset makes. Copied: a source's H.264 that the device plays as it is.
enum class Video { Encoded, Copied };

// ASSERT macros need a function that returns void, and they leave only this helper: the calling
// test goes on after a fatal failure here.
void expectPlayableMp4(const std::string& path, Video how) {
    auto probe = fixtures::probeStreams(path);
    const auto* video = streamOfType(probe, "video");
    const auto* audio = streamOfType(probe, "audio");
    ASSERT_NE(video, nullptr) << path;
    ASSERT_NE(audio, nullptr) << path;
    EXPECT_EQ(video->at("codec_name").as_string(), "h264");
    // ffprobe gives the level times ten, so 40 is level 4.0. An encode must hit the preset's
    // values exactly; a copied stream keeps its own and has to stay within the limit.
    if (how == Video::Encoded) {
        EXPECT_EQ(video->at("profile").as_string(), "High");
        EXPECT_EQ(video->at("level").as_int64(), 40);
    } else {
        const std::string profile(video->at("profile").as_string());
        EXPECT_TRUE(profile == "High" || profile == "Main" || profile == "Constrained Baseline") << profile;
        EXPECT_LE(video->at("level").as_int64(), 40);
    }
    EXPECT_EQ(video->at("pix_fmt").as_string(), "yuv420p");
    EXPECT_EQ(audio->at("codec_name").as_string(), "aac");
    EXPECT_EQ(audio->at("profile").as_string(), "LC");
    // The sample rate is compared as text and the channel count as a number because ffprobe's JSON
    // has them that way; as_int64 on the rate would throw.
    EXPECT_EQ(audio->at("sample_rate").as_string(), "48000");
    EXPECT_EQ(audio->at("channels").as_int64(), 2);

    // A player can start before the whole file has arrived only if moov, the index, precedes mdat.
    // That is what -movflags +faststart in the arguments is for, and this checks that it took
    // effect.
    auto boxes = fixtures::mp4TopLevelBoxesOfFile(path);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat) << "the index must come before the media data";
}

// For tests about a running encoder: a copy would be over before they could look.
const conv::ConvertOptions kEncode{.streamCopy = conv::StreamCopy::Never};

// The sizes of a stream's packets, one a line: equal lists mean the stream was copied.
std::string packetSizes(const std::string& path, std::string_view stream) {
    // stream is an ffprobe selector such as "v" or "a". csv=p=0 leaves out the section name, so
    // each line is a bare number and two lists can be compared as plain strings.
    auto r = vidmora::runChild({.program = "ffprobe",
                                .args = {"-v", "error", "-select_streams", std::string(stream), "-show_entries",
                                         "packet=size", "-of", "csv=p=0", path},
                                .stdoutMode = vidmora::OutputMode::Capture});
    EXPECT_TRUE(r.status) << path;
    return r.stdoutText;
}

// Decodes the whole file and throws the pictures and sound away. With -v error nothing but errors
// is printed, so an empty result means that ffmpeg found nothing to complain about from start to
// end.
std::string decodeErrors(const std::string& path) {
    auto r = vidmora::runChild({.program = "ffmpeg",
                                .args = {"-v", "error", "-i", path, "-f", "null", "-"},
                                .stderrMode = vidmora::ErrorOutputMode::Capture});
    EXPECT_TRUE(r.status) << r.stderrText;
    return r.stderrText;
}

// Each test gets its own temporary folder for progress files and its own output folder.
class Engine : public ::testing::Test {
protected:
    // Has to stay declared before tmpEnv, whose initializer reads its path.
    TempDir tmp;
    fixtures::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
    TempDir out;
    Media& media = Media::get();

    // Guards reports, because progress may be reported from a thread other than the test's own.
    std::mutex mutex;
    // Each report is kept with the thread it came from, so a test can check who delivered the
    // final 100.
    std::vector<std::pair<double, std::thread::id>> reports;
    // Captures the fixture itself, so a conversion must have ended before the fixture is
    // destroyed.
    conv::ProgressCallback record = [this](double p) {
        std::lock_guard lock(mutex);
        reports.emplace_back(p, std::this_thread::get_id());
    };
    // Returns a copy made under the lock, which lets a test go through the values without holding
    // it.
    std::vector<double> percents() {
        std::lock_guard lock(mutex);
        std::vector<double> v;
        for (const auto& r : reports) v.push_back(r.first);
        return v;
    }

    // The folder has to be entirely empty, so a leftover under any other name is caught as well.
    void expectNoProgressFileLeft() { EXPECT_EQ(fixtures::listDir(tmp.path()), std::vector<std::string>{}); }
};

}  // namespace

TEST_F(Engine, ProbesDurationAndStreams) {
    auto mkv = conv::probeSource(media.mkvWithSubs());
    ASSERT_TRUE(mkv) << mkv.error().message();
    ASSERT_TRUE(mkv->durationSeconds);
    // The tolerance allows for audio packets that do not end exactly at two seconds.
    EXPECT_NEAR(*mkv->durationSeconds, 2.0, 0.1);
    EXPECT_EQ(mkv->video.size(), 1u);
    EXPECT_EQ(mkv->audio.size(), 1u);
    EXPECT_EQ(mkv->subtitles.size(), 2u);

    auto mp4 = conv::probeSource(media.mp4NoSubs());
    ASSERT_TRUE(mp4) << mp4.error().message();
    EXPECT_TRUE(mp4->subtitles.empty());
}

// The message is made of the tool's name, its exit status and, in brackets, what it printed. The
// bare exit status stays available as the cause, so code can look at it without taking the text
// apart.
TEST_F(Engine, ProbingANonMediaFileCarriesFfprobesComplaint) {
    auto d = conv::probeSource(media.notMedia());
    ASSERT_FALSE(d);
    const std::string& msg = d.error().message();
    EXPECT_TRUE(msg.starts_with("ffprobe: exit status 1 (")) << msg;
    EXPECT_NE(msg.find("Invalid data found when processing input"), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(")")) << msg;
    EXPECT_EQ(msg.find("( "), std::string::npos) << "complaint must be trimmed: " << msg;
    ASSERT_NE(d.error().cause(), nullptr);
    EXPECT_EQ(d.error().cause()->message(), "exit status 1");
}

TEST_F(Engine, ConvertsMkvAndWritesTheFirstSubtitleStream) {
    // A stale subtitle file from an earlier run is replaced.
    fixtures::writeFile(out / "clip.vtt", "WEBVTT\n\nstale\n");
    // The base name is given here; the tests that pass an empty one get it from the source's file
    // name, as clip.mov gives clip.mp4.
    auto result =
        conv::ConvertToMP4WithBase({}, media.mkvWithSubs(), out.path(), "clip", conv::DefaultPreset(), record);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->videoPath, out / "clip.mp4");
    EXPECT_EQ(result->vttPath, out / "clip.vtt");
    expectPlayableMp4(result->videoPath, Video::Copied);

    std::string vtt = fixtures::readFile(result->vttPath);
    EXPECT_TRUE(vtt.starts_with("WEBVTT")) << vtt;
    EXPECT_NE(vtt.find(fixtures::kFirstCue), std::string::npos) << vtt;
    // The first cue must be there and the second must not: this is what shows that one stream was
    // picked and the two were not merged.
    EXPECT_EQ(vtt.find(fixtures::kSecondCue), std::string::npos) << vtt;
    EXPECT_EQ(vtt.find("stale"), std::string::npos) << vtt;

    // reports is read here without the mutex, which is right only as long as no progress call can
    // come after the conversion has returned.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, 100.0);
    EXPECT_EQ(reports.back().second, std::this_thread::get_id()) << "the final 100 comes from the caller's thread";
    expectNoProgressFileLeft();
}

TEST_F(Engine, MovWithoutSubtitlesGivesNoSubtitlePath) {
    // A null callback is allowed and means that nobody wants progress.
    auto result = conv::ConvertToMP4WithBase({}, media.mov(), out.path(), "", conv::DefaultPreset(), nullptr);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->videoPath, out / "clip.mp4");
    EXPECT_EQ(result->vttPath, "");
    expectPlayableMp4(result->videoPath, Video::Encoded);
    // An exact listing also proves that no empty subtitle file and no temporary file was left
    // beside the MP4.
    EXPECT_EQ(fixtures::listDir(out.path()), std::vector<std::string>{"clip.mp4"});
}

TEST_F(Engine, MP4SourceIsNeverOverwritten) {
    // The source lies in the output folder under the very name the result would get. The converter
    // has to step aside to clip_converted.mp4 and leave the source's bytes as they were.
    std::string source = out / "clip.mp4";
    std::filesystem::copy_file(media.mp4NoSubs(), source);
    const std::string before = fixtures::readFile(source);

    auto result = conv::ConvertToMP4WithBase({}, source, out.path(), "", conv::DefaultPreset(), nullptr);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->videoPath, out / "clip_converted.mp4");
    EXPECT_EQ(fixtures::readFile(source), before);
    expectPlayableMp4(result->videoPath, Video::Copied);
}

TEST_F(Engine, AFittingSourceIsCopiedPacketForPacket) {
    auto result = conv::ConvertToMP4WithBase({}, media.fitting(), out.path(), "", conv::DefaultPreset(), record);
    ASSERT_TRUE(result) << result.error().message();
    const std::string sourceVideo = packetSizes(media.fitting(), "v");
    // Two empty lists would compare equal, so the source's list is first shown to have content.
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

TEST_F(Engine, ASourceBeyondTheLevelIsEncoded) {
    auto result = conv::ConvertToMP4WithBase({}, media.level51(), out.path(), "", conv::DefaultPreset(), nullptr);
    ASSERT_TRUE(result) << result.error().message();
    // Equal sizes would mean the 5.1 stream had been passed through. The Encoded check then wants
    // level 4.0, so a mere relabelling to another level would not do either.
    EXPECT_NE(packetSizes(result->videoPath, "v"), packetSizes(media.level51(), "v"));
    expectPlayableMp4(result->videoPath, Video::Encoded);
    EXPECT_EQ(decodeErrors(result->videoPath), "");
}

// Probing comes before everything else, so a source that cannot be read leaves no trace: no
// progress report, no output and no progress file.
TEST_F(Engine, NonMediaSourceFailsBeforeAnythingStarts) {
    auto result = conv::ConvertToMP4WithBase({}, media.notMedia(), out.path(), "", conv::DefaultPreset(), record);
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
    // kEncode is needed because a copied stream never gets to the encoder, and the bad encoder
    // arguments would then not be put to the test.
    auto result = conv::ConvertToMP4WithBase({}, media.mkvWithSubs(), out.path(), "", videoToolbox, record, kEncode);
    ASSERT_FALSE(result);
    const std::string& msg = result.error().message();
    EXPECT_TRUE(msg.starts_with("ffmpeg: exit status ")) << msg;
    auto tailAt = msg.find("\nLast ffmpeg output: ");
    ASSERT_NE(tailAt, std::string::npos) << msg;
    // The + 1 skips the newline that sets the tail apart, so the check that the tail is one line
    // does not trip over it.
    std::string tail = msg.substr(tailAt + 1);
    // ffmpeg 5.1 refuses the encoder's private option before it gets to the encoder itself.
    EXPECT_TRUE(tail.find("Option not found") != std::string::npos || tail.find("Unknown encoder") != std::string::npos)
        << msg;
    EXPECT_EQ(tail.find('\n'), std::string::npos);
    EXPECT_EQ(tail.find("ffmpeg version"), std::string::npos) << tail;
    EXPECT_EQ(fixtures::listDir(out.path()), std::vector<std::string>{}) << "a failed run leaves nothing";
    EXPECT_TRUE(result.error().cause() && result.error().cause()->message().starts_with("exit status "));
    EXPECT_TRUE(percents().empty());
    expectNoProgressFileLeft();
}

TEST_F(Engine, ReportsRisingProgressAndOneFinalHundred) {
    auto result =
        conv::ConvertToMP4WithBase({}, media.longClip(), out.path(), "", conv::DefaultPreset(), record, kEncode);
    ASSERT_TRUE(result) << result.error().message();
    auto p = percents();
    // At least one report from the running encoder and the final one.
    ASSERT_GE(p.size(), 2u);
    EXPECT_GE(p.front(), 0.0);
    EXPECT_LT(p.front(), 100.0);
    // The loop stops before the last pair, because the final 100 is sent in any case and may
    // follow a value that had already reached 100. Of four reports, the first against the second
    // and the second against the third are compared.
    for (size_t i = 1; i + 1 < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]) << "only changes are reported";
    EXPECT_EQ(p.back(), 100.0);
    for (double v : p) EXPECT_LE(v, 100.0);
    expectNoProgressFileLeft();
}

// Starts a conversion on its own thread, waits for its first progress report, asks it to stop and
// then looks for anything left behind: ffmpeg itself, the progress file or part of an MP4.
TEST_F(Engine, CancellingKillsFfmpegAndCleansUp) {
    std::stop_source cancel;
    std::promise<bool> firstReport;
    auto reported = firstReport.get_future();
    // The callback runs many times but a promise takes one value and throws on a second, so only
    // the first report may set it.
    std::once_flag once;
    std::vector<std::string> duringRun;
    auto onProgress = [&](double p) {
        record(p);
        std::call_once(once, [&] {
            // Listed from inside the callback, while the progress file must still exist. The list
            // is filled before the promise is set and read only after the run has ended.
            duringRun = fixtures::listDir(tmp.path());
            firstReport.set_value(true);
        });
    };
    // The future of std::async waits in its destructor for the thread to finish. Locals are
    // destroyed in reverse order, so the stop guard must stay declared after run to act first.
    auto run = std::async(std::launch::async, [&] {
        return conv::ConvertToMP4WithBase(cancel.get_token(), media.longClip(), out.path(), "", conv::DefaultPreset(),
                                          onProgress, kEncode);
    });
    // Whatever fails below, the run is stopped before the future waits for it.
    std::unique_ptr<std::stop_source, void (*)(std::stop_source*)> stopOnExit(
        &cancel, [](std::stop_source* s) { s->request_stop(); });
    // The clip is requested inside the new thread, so when no earlier test has made it, this
    // minute covers making it as well as the first report.
    ASSERT_EQ(reported.wait_for(60s), std::future_status::ready) << "no progress within a minute";
    cancel.request_stop();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "the run did not end after cancelling";

    auto result = run.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("ffmpeg: signal: killed")) << result.error().message();
    // Exactly one entry: during a run the progress file is all that lives in TMPDIR.
    ASSERT_EQ(duringRun.size(), 1u);
    EXPECT_TRUE(duringRun[0].starts_with(conv::kProgressFilePrefix)) << duringRun[0];
    expectNoProgressFileLeft();
    EXPECT_EQ(fixtures::listDir(out.path()), std::vector<std::string>{}) << "no partial MP4 is left";
    EXPECT_EQ(fixtures::childPids(), std::vector<pid_t>{});
    // A cancelled run must not send the final 100, which callers may take for success.
    for (double v : percents()) EXPECT_LT(v, 100.0);
}

namespace {
// A tmpfs of `size` mounted on dir for the life of the object, when this process may mount.
class SmallFileSystem {
public:
    // Mounting needs privileges that a normal user lacks, so failure is an expected outcome: it is
    // kept in mounted_ and error_ for the test to ask about, not thrown.
    SmallFileSystem(const std::string& dir, const char* size) : dir_(dir) {
        ::mkdir(dir.c_str(), 0755);
        mounted_ =
            ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (std::string("size=") + size).c_str()) == 0;
        // errno is read right after the failed mount, before another call can change it.
        if (!mounted_) error_ = std::strerror(errno);
    }
    // Unmounts only what was mounted. MNT_DETACH takes the file system out of the tree even while
    // something still uses it.
    ~SmallFileSystem() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::string dir_, error_;
    bool mounted_ = false;
};
}  // namespace

TEST_F(Engine, AFullDiskIsNamedAndNothingPartialIsLeft) {
    // A local of the test body, so it is unmounted before the fixture's out folder, which contains
    // the mount point, is destroyed.
    SmallFileSystem small(out / "small", "5m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a 5 MB tmpfs here: " << small.error();
    auto result = conv::ConvertToMP4WithBase({}, media.noisyClip(), out / "small", "", conv::DefaultPreset(), record);
    ASSERT_FALSE(result) << "an MP4 of about 9 MB fitted into 5 MB";
    const std::string& msg = result.error().message();
    EXPECT_NE(msg.find("No space left on device"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("[libx264"), std::string::npos) << "encoder statistics instead of the cause: " << msg;
    // A path part that begins with a dot would be the hidden name the output is written under
    // until it is complete; the user should read the final name.
    EXPECT_EQ(msg.find("/."), std::string::npos) << "the temporary name leaked into the message: " << msg;
    EXPECT_EQ(fixtures::listDir(out / "small"), std::vector<std::string>{});
    expectNoProgressFileLeft();
}

TEST_F(Engine, TwoRunsOfOneSourceIntoOneFolderBothTellTheTruth) {
    // The source is made before the runs start: making it is not safe from two threads.
    const std::string source = media.mkvWithSubs();
    auto convert = [&] {
        return conv::ConvertToMP4WithBase({}, source, out.path(), "", conv::DefaultPreset(), nullptr);
    };
    // Both runs aim at the same clip.mp4 and clip.vtt. Whichever finishes last, each must report
    // success truthfully, and the folder must hold two whole files and no temporary ones.
    auto first = std::async(std::launch::async, convert);
    auto second = std::async(std::launch::async, convert);
    ASSERT_EQ(first.wait_for(100s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(100s), std::future_status::ready);
    for (auto* run : {&first, &second}) {
        auto result = run->get();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->videoPath, out / "clip.mp4");
    }
    EXPECT_EQ(fixtures::listDir(out.path()), (std::vector<std::string>{"clip.mp4", "clip.vtt"}));
    expectPlayableMp4(out / "clip.mp4", Video::Copied);
    // Decoding to the end would show a file put together from the writes of both runs, which the
    // stream properties checked above need not reveal.
    auto decode = vidmora::runChild({.program = "ffmpeg",
                                     .args = {"-v", "error", "-i", out / "clip.mp4", "-f", "null", "-"},
                                     .stderrMode = vidmora::ErrorOutputMode::Capture});
    EXPECT_TRUE(decode.status) << decode.stderrText;
    EXPECT_EQ(decode.stderrText, "");
    EXPECT_NE(fixtures::readFile(out / "clip.vtt").find(fixtures::kFirstCue), std::string::npos);
}

TEST_F(Engine, MissingFfprobeIsReportedWithAHint) {
    // A process of its own: the tools are located once per process.
    auto run = vidmora::runChild({
        .program = "/usr/bin/env",
        .args = {"PATH=", PROBE_TOOL_PATH, "convert", media.mp4NoSubs(), out.path()},
        .stdoutMode = vidmora::OutputMode::Capture,
    });
    // With an empty PATH neither tool can be found, so env and the probe tool are named by path.
    // All of stdout is compared, which shows that the error with its install hint is the only
    // thing printed.
    EXPECT_EQ(run.stdoutText,
              "error=get duration: ffprobe: exec: \"ffprobe\": executable file not found in $PATH "
              "(no output — try installing ffmpeg: sudo apt install ffmpeg)\n");
    EXPECT_TRUE(fixtures::listDir(out.path()).empty());
}

// ---- The command-line converter ----

TEST_F(Engine, CommandLineConvertsEachFileAndReportsFailures) {
    // A failing source and a good one go into a single call. The status reports the failure,
    // stdout lists the results of the good one, and stderr names the bad one by its path.
    auto run = vidmora::runChild({
        .program = CONVERT_CLI_PATH,
        .args = {"--output", out / "new/folder", media.notMedia(), media.mkvWithSubs()},
        .stdoutMode = vidmora::OutputMode::Capture,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().message(), "exit status 1");
    EXPECT_NE(run.stdoutText.find("video: " + (out / "new/folder/clip.mp4") + "\n"), std::string::npos)
        << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("subtitles: " + (out / "new/folder/clip.vtt") + "\n"), std::string::npos)
        << run.stdoutText;
    // Standard output is a pipe here, and the last percentage is followed directly by a newline;
    // on a terminal the elapsed time comes after it.
    EXPECT_NE(run.stdoutText.find("100.00%\n"), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stderrText.find("vidmora-convert: " + media.notMedia() + ": get duration: ffprobe: exit status 1 ("),
              std::string::npos)
        << run.stderrText;
    EXPECT_NE(run.stderrText.find(" [vidmora/ffmpeg] duration=2.0"), std::string::npos) << run.stderrText;
    EXPECT_NE(run.stderrText.find("s, starting ffmpeg with -progress file\n"), std::string::npos) << run.stderrText;
    expectPlayableMp4(out / "new/folder/clip.mp4", Video::Copied);
}

TEST_F(Engine, CommandLineSaysWhyItCopiesAndReencodesWhenAsked) {
    // Runs the converter on the same source and folder with different flags, so the two results
    // differ by nothing but --reencode.
    auto convert = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--output", out.path(), media.fitting()});
        return vidmora::runChild({.program = CONVERT_CLI_PATH,
                                  .args = std::move(args),
                                  .stdoutMode = vidmora::OutputMode::Capture,
                                  .stderrMode = vidmora::ErrorOutputMode::Capture});
    };
    auto copied = convert({});
    ASSERT_TRUE(copied.status) << copied.stderrText;
    EXPECT_NE(
        copied.stderrText.find(" [vidmora/ffmpeg] video fits the target: copying (h264 High 3.0 640x360 yuv420p); "
                               "audio: copying (aac LC 48000 Hz 2 ch)\n"),
        std::string::npos)
        << copied.stderrText;
    // Has to come before the second run, which writes to the same fitting.mp4.
    EXPECT_EQ(packetSizes(out / "fitting.mp4", "v"), packetSizes(media.fitting(), "v"));

    auto encoded = convert({"--reencode"});
    ASSERT_TRUE(encoded.status) << encoded.stderrText;
    EXPECT_NE(encoded.stderrText.find(" [vidmora/ffmpeg] re-encoding: a full encode was asked for\n"),
              std::string::npos)
        << encoded.stderrText;
    EXPECT_NE(packetSizes(out / "fitting.mp4", "v"), packetSizes(media.fitting(), "v"));
    expectPlayableMp4(out / "fitting.mp4", Video::Encoded);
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
    expectPlayableMp4(out / "clip.mp4", Video::Copied);
    const std::string& log = run.stderrText;
    size_t fallback = log.find(" [vidmora/ffmpeg] no hardware H.264 encoder usable (h264_vaapi: ");
    size_t chosen = log.find(" [vidmora/ffmpeg] hardware H.264 encoder: ");
    // True on one side only: the log must hold the fallback line or the chosen encoder, not both
    // and not neither.
    EXPECT_NE(fallback == std::string::npos, chosen == std::string::npos) << "one choice line: " << log;
    // Only without these device nodes is the outcome known in advance, so the wording of the
    // fallback is checked just then.
    if (!std::filesystem::exists("/dev/dri") && !std::filesystem::exists("/dev/nvidia0")) {
        ASSERT_NE(fallback, std::string::npos) << log;
        std::string line = log.substr(fallback, log.find('\n', fallback) - fallback);
        EXPECT_NE(line.find("h264_vaapi: no render device; h264_nvenc: "), std::string::npos) << line;
        EXPECT_NE(line.find("; h264_qsv: "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("); using libx264")) << line;
    }

    auto help = vidmora::runChild(
        {.program = CONVERT_CLI_PATH, .args = {"--help"}, .stdoutMode = vidmora::OutputMode::Capture});
    ASSERT_TRUE(help.status);
    EXPECT_NE(help.stdoutText.find("--hardware    encode on the video hardware (VA-API, NVENC or Quick Sync"),
              std::string::npos)
        << help.stdoutText;
    EXPECT_NE(help.stdoutText.find("the software encoder (libx264) is used"), std::string::npos) << help.stdoutText;
    EXPECT_NE(help.stdoutText.find("--reencode    encode the video even when"), std::string::npos) << help.stdoutText;
}

TEST_F(Engine, CommandLineInterruptKillsFfmpegAndRemovesTheProgressFile) {
    auto cli = vidmora::ChildProcess::start({
        .program = "/usr/bin/env",
        .args = {"TMPDIR=" + tmp.path().string(), CONVERT_CLI_PATH, "--reencode", "--output", out.path(),
                 media.longClip()},
        .stdoutMode = vidmora::OutputMode::Capture,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    ASSERT_TRUE(cli) << cli.error().message();
    bool running = false;
    // Waits up to about 30 s, 600 rounds of 50 ms, for the first entry in the private folder
    // before sending the signal.
    for (int i = 0; i < 600 && !running; ++i) {
        running = !fixtures::listDir(tmp.path()).empty();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(running) << "ffmpeg never started";
    // The progress file can show up before ffmpeg has done any work; the pause lets the interrupt
    // meet an encoder that is busy.
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(::kill(cli->pid(), SIGINT), 0);
    ASSERT_TRUE(fixtures::waitForExit(cli->pid(), 30s)) << "the converter did not stop";

    auto status = cli->wait();
    ASSERT_FALSE(status);
    // 128 + 2, the usual status for a program ended by SIGINT. An exit status, as opposed to a
    // signal, shows that the converter ran its own shutdown.
    EXPECT_EQ(status.error().message(), "exit status 130") << cli->stderrText();
    EXPECT_NE(cli->stderrText().find("ffmpeg: signal: killed"), std::string::npos) << cli->stderrText();
    expectNoProgressFileLeft();
    EXPECT_EQ(fixtures::processesMentioning(tmp.path().string()), std::vector<pid_t>{})
        << "ffmpeg outlived the converter";
}

// On a pseudo-terminal the bar gains ffmpeg's speed and the time left once the run has gone
// on long enough; the test interrupts it as soon as both show.
TEST_F(Engine, CommandLineBarShowsSpeedAndTimeLeftOnATerminal) {
    const std::string clip = media.slowClip();
    int master = -1;
    // Returns twice. The child has the pseudo-terminal as its standard input, output and error;
    // the parent reads through master what the converter draws.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        ::execl(CONVERT_CLI_PATH, CONVERT_CLI_PATH, "--reencode", "--output", out.path().c_str(), clip.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string text;
    // Matches for instance "2.5× real time, about 3 min left  slow.mkv".
    const std::regex pace(R"(\d+\.\d× real time, (about \d+ min|less than a minute) left  slow\.mkv)");
    auto readFor = [&](std::chrono::seconds limit, auto done) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) return;  // EIO once the child has gone
            text.append(buf, static_cast<size_t>(n));
        }
    };
    // The condition searches all the text so far, so a bar that arrives split over two reads is
    // still found.
    readFor(180s, [&] { return std::regex_search(text, pace); });
    EXPECT_TRUE(std::regex_search(text, pace))
        << fixtures::quoteForTest(text.substr(text.size() > 600 ? text.size() - 600 : 0));
    ::kill(pid, SIGINT);
    // Goes on draining after the interrupt, since the converter may still be writing and must not
    // block on a full terminal buffer.
    readFor(30s, [] { return false; });
    ::close(master);
    ASSERT_TRUE(fixtures::waitForExit(pid, 30s)) << "the converter did not stop";
    int status = 0;
    // Collects the exit status of the ended child. It relies on waitForExit leaving the process
    // for waitpid to reap.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    // Before five seconds there is no estimate: the first bars show none.
    const size_t firstBar = text.find("\r\033[K[");
    ASSERT_NE(firstBar, std::string::npos);
    // Takes the text from the first bar up to the next carriage return, where the following redraw
    // begins, and expects no time left in it.
    EXPECT_EQ(text.substr(firstBar, text.find('\r', firstBar + 1) - firstBar).find("left"), std::string::npos);
    expectNoProgressFileLeft();
    EXPECT_EQ(fixtures::listDir(out.path()), std::vector<std::string>{});
}

TEST_F(Engine, CommandLineDrawsABarOnATerminalWithLogLinesAboveIt) {
    // script(1) gives the converter a pseudo-terminal as its standard output.
    std::string command =
        std::string("'") + CONVERT_CLI_PATH + "' --output '" + out.path().string() + "' '" + media.mkvWithSubs() + "'";
    // -e makes script return the converter's exit status, without which run.status would say
    // nothing about the conversion. -q drops script's own messages, and the typescript file goes
    // to /dev/null.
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
    for (size_t at = text.find("[vidmora/ffmpeg]"); at != std::string::npos;
         at = text.find("[vidmora/ffmpeg]", at + 1)) {
        ++logLines;
        size_t cleared = text.rfind("\033[K", at);
        ASSERT_NE(cleared, std::string::npos);
        // The erase sequence is three characters long, hence the 3 in both places. With cleared at
        // 10 and the tag at 40, the 27 characters from 13 to 39 are taken: they should be the
        // timestamp, beginning with the century.
        std::string before = text.substr(cleared + 3, at - cleared - 3);
        EXPECT_TRUE(before.starts_with("20") && before.find('\n') == std::string::npos)
            << "a log line shares its line with the bar: " << fixtures::quoteForTest(before);
    }
    // Guards against a run without log lines, in which the loop would have checked nothing.
    EXPECT_GE(logLines, 1);
}
