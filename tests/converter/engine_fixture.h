#pragma once
// The engine tests' shared ground: media made once per test process with the real ffmpeg,
// what a playable MP4 must be, and the Engine fixture (its own TMPDIR and output folder).
#include "base/process.h"
#include "converter/conversion.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fixtures {

// Media made once per test process, on first use.
class Media {
public:
    static Media& get() {
        static Media media;
        return media;
    }
    std::string mkvWithSubs() {
        return once(mkvWithSubs_, "clip.mkv", [&](const std::string& out) {
            writeFile(dir_ / "first.srt", srtWithCue(kFirstCue));
            writeFile(dir_ / "second.srt", srtWithCue(kSecondCue));
            return makeClip(out, {.srtFiles = {dir_ / "first.srt", dir_ / "second.srt"}});
        });
    }
    std::string mp4NoSubs() {
        return once(mp4NoSubs_, "plain.mp4", [](const std::string& out) { return makeClip(out, {}); });
    }
    std::string mov() {
        return once(mov_, "clip.mov", [](const std::string& out) {
            return makeClip(out, {.codecArgs = {"-c:v", "mpeg4", "-c:a", "pcm_s16le"}});
        });
    }
    // Long enough for several progress ticks.
    std::string longClip() {
        return once(long_, "long.mkv",
                    [](const std::string& out) { return makeClip(out, {.seconds = 20, .size = "640x360"}); });
    }
    // Long and large enough that encoding it runs well past the first seconds of a run.
    std::string slowClip() {
        return once(slow_, "slow.mkv", [](const std::string& out) {
            return fixtures::makeClip(
                out, {.seconds = 90, .size = "1280x720", .codecArgs = {"-c:v", "mpeg4", "-c:a", "mp2"}});
        });
    }
    // Noise compresses badly: a few seconds make an MP4 of several megabytes.
    std::string noisyClip() {
        return once(noisy_, "noisy.mkv", [](const std::string& out) {
            return runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=3,noise=alls=40:allf=t",
                              "-f", "lavfi", "-i", "sine=duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-crf",
                              "10", "-c:a", "aac", "-y", out});
        });
    }
    // Already what the target is: H.264 High (with B-frames) at its own level 3.0, AAC-LC 48 kHz stereo.
    std::string fitting() {
        return once(fitting_, "fitting.mkv", [](const std::string& out) {
            return runFFmpeg({"-f",      "lavfi",    "-i",         "testsrc2=size=640x360:rate=30:duration=3",
                              "-f",      "lavfi",    "-i",         "sine=duration=3:sample_rate=48000",
                              "-ac",     "2",        "-c:v",       "libx264",
                              "-preset", "veryfast", "-profile:v", "high",
                              "-c:a",    "aac",      "-y",         out});
        });
    }
    // The same, labelled level 5.1: more than the device promises to decode.
    std::string level51() {
        return once(level51_, "level51.mkv", [](const std::string& out) {
            return runFFmpeg({"-f",      "lavfi",    "-i",         "testsrc2=size=640x360:rate=30:duration=3",
                              "-f",      "lavfi",    "-i",         "sine=duration=3:sample_rate=48000",
                              "-ac",     "2",        "-c:v",       "libx264",
                              "-preset", "veryfast", "-profile:v", "high",
                              "-level",  "5.1",      "-c:a",       "aac",
                              "-y",      out});
        });
    }
    std::string notMedia() {
        return once(notMedia_, "notes.mkv", [](const std::string& out) {
            writeFile(out, "these are notes, not a video\n");
            return vidmora::ok();
        });
    }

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
    std::string mkvWithSubs_, mp4NoSubs_, mov_, long_, slow_, noisy_, fitting_, level51_, notMedia_;
};

inline const boost::json::object* streamOfType(const boost::json::value& probe, std::string_view type) {
    if (!probe.is_object()) return nullptr;
    for (const auto& s : probe.at("streams").as_array()) {
        if (s.at("codec_type").as_string() == type) return &s.as_object();
    }
    return nullptr;
}

// Encoded: what the preset makes. Copied: a source's H.264 that the device plays as it is.
enum class Video { Encoded, Copied };

inline void expectPlayableMp4(const std::string& path, Video how) {
    auto probe = probeStreams(path);
    const auto* video = streamOfType(probe, "video");
    const auto* audio = streamOfType(probe, "audio");
    ASSERT_NE(video, nullptr) << path;
    ASSERT_NE(audio, nullptr) << path;
    EXPECT_EQ(video->at("codec_name").as_string(), "h264");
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
    EXPECT_EQ(audio->at("sample_rate").as_string(), "48000");
    EXPECT_EQ(audio->at("channels").as_int64(), 2);

    auto boxes = mp4TopLevelBoxesOfFile(path);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat) << "the index must come before the media data";
}

// For tests about a running encoder: a copy would be over before they could look.
inline const vidmora::converter::ConvertOptions kEncode{.streamCopy = vidmora::converter::StreamCopy::Never};

// The sizes of a stream's packets, one a line: equal lists mean the stream was copied.
inline std::string packetSizes(const std::string& path, std::string_view stream) {
    auto r = vidmora::runChild({.program = "ffprobe",
                                .args = {"-v", "error", "-select_streams", std::string(stream), "-show_entries",
                                         "packet=size", "-of", "csv=p=0", path},
                                .stdoutMode = vidmora::OutputMode::Capture});
    EXPECT_TRUE(r.status) << path;
    return r.stdoutText;
}

inline std::string decodeErrors(const std::string& path) {
    auto r = vidmora::runChild({.program = "ffmpeg",
                                .args = {"-v", "error", "-i", path, "-f", "null", "-"},
                                .stderrMode = vidmora::ErrorOutputMode::Capture});
    EXPECT_TRUE(r.status) << r.stderrText;
    return r.stderrText;
}

// Each test gets its own temporary folder for progress files and its own output folder.
class Engine : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
    TempDir out;
    Media& media = Media::get();

    std::mutex mutex;
    std::vector<std::pair<double, std::thread::id>> reports;
    vidmora::converter::ProgressCallback record = [this](double p) {
        std::lock_guard lock(mutex);
        reports.emplace_back(p, std::this_thread::get_id());
    };
    std::vector<double> percents() {
        std::lock_guard lock(mutex);
        std::vector<double> v;
        for (const auto& r : reports) v.push_back(r.first);
        return v;
    }

    void expectNoProgressFileLeft() { EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{}); }
};

}  // namespace fixtures
