// Init sections, segments and subtitles through the real server on loopback, made by the real
// ffmpeg from fixtures that ffmpeg and mkvmerge make here. Stand-in ffmpeg scripts count the
// runs, hold them at a gate, or answer with a canned fragment at once.
#include "base/process.h"
#include "server/server.h"
#include "server/stream_service.h"
#include "support/log_capture.h"
#include "support/mp4_boxes.h"

#include "test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <numbers>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace vidmora::server {
namespace {

using test::get;
using test::Reply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void run(const std::string& program, std::vector<std::string> args) {
    ChildRun r = runChild({.program = program, .args = std::move(args), .stderrMode = ErrorOutputMode::Capture});
    if (!r.status) throw std::runtime_error("fixture: " + program + ": " + r.stderrText);
}
void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-nostdin", "-v", "error", "-y"});
    run("ffmpeg", std::move(args));
}

const std::string kSrt = "1\n00:00:01,000 --> 00:00:02,500\nFish & chips\n\n2\n00:00:08,000 --> 00:00:09,000\nTwo\n";

struct Fixtures {
    test::TempDir dir;
    fs::path path(const char* name) const { return dir.path() / name; }
    Fixtures() {
        test::writeFile(path("film.srt"), kSrt);
        // Irregular GOPs with B-frames, AC-3 5.1 and a SubRip track, remuxed by mkvmerge.
        ffmpeg({"-f",
                "lavfi",
                "-i",
                "testsrc2=size=320x240:rate=25:d=20",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:sample_rate=48000:d=20",
                "-i",
                path("film.srt").string(),
                "-filter_complex",
                "[1:a]pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0[a]",
                "-map",
                "0:v",
                "-map",
                "[a]",
                "-map",
                "2:s",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-bf",
                "2",
                "-x264-params",
                "keyint=250:scenecut=0",
                "-force_key_frames",
                "0,3.2,7,9.4,14,17.6",
                "-c:a",
                "ac3",
                "-c:s",
                "srt",
                path("raw.mkv").string()});
        run("mkvmerge", {"-q", "-o", path("film.mkv").string(), path("raw.mkv").string()});
        // MP4 with B-frames and AAC.
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:d=12", "-f", "lavfi", "-i", "sine=d=12", "-c:v",
                "libx264", "-preset", "ultrafast", "-bf", "3", "-g", "72", "-c:a", "aac", path("clip.mp4").string()});
        // MPEG-TS, whose times begin at 1.4 s.
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=12", "-f", "lavfi", "-i", "sine=d=12", "-c:v",
                "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "50", "-c:a", "ac3", path("rec.ts").string()});
        // A TV recording's usual sound: AAC in ADTS frames, which MP4 cannot carry as they are.
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=12", "-f", "lavfi", "-i", "sine=d=12", "-c:v",
                "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac", path("aac.ts").string()});
        // Sound only from 0.3 s to 4.5 s of an 8 s picture, in a container with an index and one without.
        for (const char* name : {"short-sound.mkv", "short-sound.ts"})
            ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=8", "-itsoffset", "0.3", "-f", "lavfi", "-i",
                    "sine=d=4.2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "ac3",
                    path(name).string()});
        // At 48 kHz: sound that begins a millisecond in, and sound that ends within the lead of
        // a piece (4.96 s, the piece at 5 s encoding from 4.928 s and keeping from 4.971 s).
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=8", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:d=8", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                "-c:a", "ac3", path("raw-48k.mkv").string()});
        run("mkvmerge", {"-q", "-o", path("late-1ms.mkv").string(), "--sync", "1:1", path("raw-48k.mkv").string()});
        // DTS, whose frames (10.67 ms) Matroska's whole milliseconds cannot hold.
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=8", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:d=8", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                "-c:a", "dca", "-strict", "-2", path("dts.mkv").string()});
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=8", "-itsoffset", "0.3", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:d=4.66", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                "-c:a", "ac3", path("ends-in-lead.mkv").string()});
        // Open-GOP HEVC from x265.
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=10", "-f", "lavfi", "-i", "sine=d=10", "-c:v",
                "libx265", "-preset", "ultrafast", "-x265-params", "keyint=50:min-keyint=50:open-gop=1:log-level=error",
                "-c:a", "aac", path("hevc.mkv").string()});
        // A thousand cuts of 6 s: tiny pictures, one a second.
        ffmpeg({"-f", "lavfi", "-i", "color=gray:size=16x16:rate=1:d=6000", "-c:v", "libx264", "-preset", "ultrafast",
                "-g", "6", "-x264-params", "scenecut=0", path("long.mkv").string()});
        // What the fast stand-in answers with: a fragmented MP4 of one frame.
        ffmpeg({"-f", "lavfi", "-i", "color=gray:size=16x16:rate=1:d=1", "-c:v", "libx264", "-f", "mp4", "-movflags",
                "frag_keyframe+empty_moov+default_base_moof", path("canned.mp4").string()});
        test::writeFile(path("broken.mkv"), test::patternBytes(40000));
    }
};

const Fixtures& fixtures() {
    static auto* f = new Fixtures;
    return *f;
}

// A stand-in ffmpeg: notes its pid and arguments in `log`, waits (at most 30 s) for `gate`
// when given and the arguments match `held`, then becomes the real ffmpeg or, with
// `canned`, prints that file.
std::string standIn(const fs::path& at, const fs::path& log, const std::string& gate = "",
                    const std::string& held = "*", const std::string& canned = "") {
    auto real = lookPath("ffmpeg");
    if (!real) throw std::runtime_error("no ffmpeg on PATH");
    std::string script = "#!/bin/sh\necho \"$$ $*\" >> '" + log.string() + "'\n";
    if (!gate.empty())
        script += "case \"$*\" in " + held + ") i=0; while [ ! -e '" + gate +
                  "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done;; esac\n";
    script += canned.empty() ? "exec '" + *real + "' \"$@\"\n" : "exec cat '" + canned + "'\n";
    test::writeFile(at, script, 0755);
    return at.string();
}

std::vector<std::string> lines(const fs::path& file) { return testsupport::readLines(file); }

std::size_t segmentCount(const std::string& playlist) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = playlist.find("segment.m4s", at)) != std::string::npos; ++at) ++n;
    return n;
}

struct Packet {
    double pts;
    double duration;
};
// Packets of one kind of stream ("v" or "a"), in presentation order.
std::vector<Packet> packets(const fs::path& file, const char* kind) {
    ChildRun r = runChild({.program = "ffprobe",
                           .args = {"-v", "error", "-select_streams", kind, "-show_entries",
                                    "packet=pts_time,duration_time", "-of", "json", file.string()},
                           .stdoutMode = OutputMode::Capture});
    std::vector<Packet> out;
    auto doc = boost::json::parse(r.stdoutText);
    for (const auto& p : doc.at("packets").as_array()) {
        const auto& o = p.as_object();
        auto num = [&](const char* key) {
            return o.contains(key) ? std::stod(std::string(o.at(key).as_string())) : 0.0;
        };
        out.push_back({num("pts_time"), num("duration_time")});
    }
    std::ranges::sort(out, {}, &Packet::pts);
    return out;
}

// Whether no fragment's decode time (tfdt) lies below zero, which players read as unsigned;
// ffprobe reads it signed and would not tell.
bool fragmentTimesNonNegative(std::string_view segment) {
    for (std::size_t at = 0; (at = segment.find("tfdt", at)) != std::string_view::npos; at += 4) {
        if (at + 9 > segment.size()) return false;
        const bool wide = segment[at + 4] == 1;
        if (wide && static_cast<unsigned char>(segment[at + 8]) >= 0x80) return false;
    }
    return true;
}

// Where a steady 440 Hz tone is not one: the start of each 10 ms block of the decoded sound,
// between `from` and `to` seconds, whose own fitted sine is under half the tone's usual size
// (a drop) or misses the block by more than `limit` of it (a click: frames of two encoders
// that do not join).
std::vector<double> toneFaults(const fs::path& file, double from, double to, double limit) {
    ChildRun r = runChild({.program = "ffmpeg",
                           .args = {"-hide_banner", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a",
                                    "-ac", "1", "-ar", "48000", "-f", "f32le", "-"},
                           .stdoutMode = OutputMode::Capture});
    std::vector<float> x(r.stdoutText.size() / sizeof(float));
    std::memcpy(x.data(), r.stdoutText.data(), x.size() * sizeof(float));
    constexpr std::size_t kBlock = 480;
    const double w = 2 * std::numbers::pi * 440 / 48000;
    std::vector<double> sizes, misses;
    for (std::size_t at = 0; at + kBlock <= x.size(); at += kBlock) {
        // Least squares of a sin + b cos over the block.
        double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
        for (std::size_t n = at; n < at + kBlock; ++n) {
            const double sn = std::sin(w * static_cast<double>(n)), cn = std::cos(w * static_cast<double>(n));
            ss += sn * sn, sc += sn * cn, cc += cn * cn, xs += x[n] * sn, xc += x[n] * cn;
        }
        const double det = ss * cc - sc * sc;
        const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
        double miss = 0;
        for (std::size_t n = at; n < at + kBlock; ++n) {
            const double d = x[n] - a * std::sin(w * static_cast<double>(n)) - b * std::cos(w * static_cast<double>(n));
            miss += d * d;
        }
        sizes.push_back(std::hypot(a, b));
        misses.push_back(std::sqrt(2 * miss / kBlock));
    }
    std::vector<double> sorted = sizes;
    std::ranges::sort(sorted);
    const double usual = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    std::vector<double> out;
    for (std::size_t i = 0; i < misses.size(); ++i) {
        const double t = static_cast<double>(i) * 0.01;
        if (t >= from && t + 0.01 <= to && (misses[i] > limit * usual || sizes[i] < usual / 2)) out.push_back(t);
    }
    return out;
}

// The sound of `joined` (segments one after the other) as a player keeps it that lays each
// segment over what it holds, as MediaSource does: a packet goes when a later one begins at or
// before it.
fs::path laidOver(const fs::path& joined, const fs::path& out) {
    ChildRun r = runChild({.program = "ffprobe",
                           .args = {"-v", "error", "-select_streams", "a", "-show_entries", "packet=pts_time", "-of",
                                    "csv=p=0", joined.string()},
                           .stdoutMode = OutputMode::Capture});
    std::vector<double> pts;
    std::istringstream lines(r.stdoutText);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) pts.push_back(std::stod(line));
    std::string drop = "0";
    double earliestLater = INFINITY;
    for (std::size_t i = pts.size(); i-- > 0;) {
        if (earliestLater <= pts[i] + 1e-6) drop += fmt::format("+eq(n\\,{})", i);
        earliestLater = std::min(earliestLater, pts[i]);
    }
    run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i", joined.string(), "-map", "0:a", "-c", "copy",
                   "-bsf:a", "noise=drop=" + drop, out.string()});
    return out;
}

std::string decodeErrors(const fs::path& file) {
    ChildRun r = runChild({.program = "ffmpeg",
                           .args = {"-hide_banner", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"},
                           .stderrMode = ErrorOutputMode::Capture});
    return r.status ? r.stderrText : "ffmpeg failed: " + r.stderrText;
}

class StreamSegments : public test::RunningServer {
protected:
    void fillMedia() override {
        for (const char* name :
             {"film.mkv", "film.srt", "clip.mp4", "rec.ts", "aac.ts", "short-sound.mkv", "short-sound.ts",
              "late-1ms.mkv", "ends-in-lead.mkv", "dts.mkv", "hevc.mkv", "long.mkv", "broken.mkv"})
            fs::copy_file(fixtures().path(name), media / name);
        // A quote, which a concat script must quote in its turn.
        fs::copy_file(fixtures().path("film.mkv"), media / "it's.mkv");
        fs::create_directories(sandbox.path() / "outside");
        fs::copy_file(fixtures().path("clip.mp4"), sandbox.path() / "outside/clip.mp4");
    }
    void SetUp() override {
        RunningServer::SetUp();
        settings.cacheDir = cacheDir.string();
        settings.ffmpeg = standIn(sandbox.path() / "ffmpeg", runs);
        settings.runs = 2;
        useStreamSettings(settings);
    }
    void TearDown() override {
        useStreamSettings({});
        RunningServer::TearDown();
    }
    void use(const StreamSettings& s) {
        settings = s;
        useStreamSettings(settings);
    }
    std::string query(const std::string& id, const std::string& plan) { return "id=" + id + "&plan=" + plan; }
    Reply segment(const std::string& id, const std::string& plan, const std::string& n) {
        return get(port, "/api/hls/segment.m4s?" + query(id, plan) + "&n=" + n);
    }
    Reply init(const std::string& id, const std::string& plan) {
        return get(port, "/api/hls/init.mp4?" + query(id, plan));
    }
    std::size_t segmentsOf(const std::string& id, const std::string& plan) {
        return segmentCount(get(port, "/api/hls/media.m3u8?" + query(id, plan)).body);
    }
    double playlistSeconds(const std::string& id, const std::string& plan) {
        const std::string body = get(port, "/api/hls/media.m3u8?" + query(id, plan)).body;
        double sum = 0;
        for (std::size_t at = 0; (at = body.find("#EXTINF:", at)) != std::string::npos; at += 8)
            sum += std::stod(body.substr(at + 8));
        return sum;
    }
    bool nothingRunning() {
        StreamRunCounts c = streamRunCounts();
        return c.running == 0 && c.waiting == 0;
    }

    fs::path cacheDir = sandbox.path() / "cache/stream";
    fs::path runs = sandbox.path() / "runs.log";
    StreamSettings settings;
};

TEST_F(StreamSegments, SegmentsMadeInAnyOrderDecodeAndJoinWithoutGaps) {
    struct Case {
        const char* id;
        const char* plan;
        int frames;  // in the whole file
        // How far the sound of two segments may overlap at a cut, in frames: an encoder's
        // priming before one and its last frame's padding after the other.
        int overlap = 2;
        // The file's sound is a tone from start to end, which must not drop out at a cut, nor
        // click by more than `click` of its size.
        bool tone = false;
        double click = 1;
    };
    const Case cases[] = {
        {"film.mkv", "v0c.a1c", 500},  // everything copied
        {"film.mkv", "v0c.a1t", 500},  // AC-3 5.1 becomes AAC stereo
        {"film.mkv", "v0t.a1t", 500},  // both encoded
        {"clip.mp4", "v0c.a1c", 360},
        {"rec.ts", "v0c.a1t", 300},
        {"aac.ts", "v0c.a1c", 300},
        {"hevc.mkv", "v0c.a1c", 250},
        // The two renditions a browser gets for encoded sound: the picture, and the sound
        // alone in one-second pieces that do not start at key frames.
        {"film.mkv", "v0c.a-", 500},
        // Pieces joined as a player lays them, each over the one before: at 48 kHz seamless; at
        // 44.1 kHz some seams still click (the frames of two runs a sample or more apart).
        {"film.mkv", "v-.a1t", 0, 2, true, 0.1},
        {"late-1ms.mkv", "v-.a1t", 0, 2, true, 0.1},
        {"dts.mkv", "v-.a1t", 0, 2, true, 0.1},
        {"clip.mp4", "v-.a1t", 0, 2, true},
        {"rec.ts", "v-.a1t", 0, 2, true},
        // AAC decoded again: its decoder needs a frame before the first it gives. Pieces here
        // begin on key frames, which a run reading from the key frame would cut short.
        {"hevc.mkv", "v-.a1t", 0, 2, true},
        {"aac.ts", "v-.a1t", 0, 2, true},
        // Sound alone lasts as long as the picture, silent where the file has no sound.
        {"short-sound.mkv", "v-.a1t", 0},
        {"short-sound.ts", "v-.a1t", 0},
        {"ends-in-lead.mkv", "v-.a1t", 0},
    };
    std::mt19937 shuffle(27);
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.id, c.plan));
        test::LogCapture log;
        const std::size_t count = segmentsOf(c.id, c.plan);
        ASSERT_GE(count, 2u);
        const Reply first = init(c.id, c.plan);
        ASSERT_EQ(first.status, 200u) << first.body;
        EXPECT_EQ(first.header("Content-Type"), "video/mp4");
        EXPECT_EQ(testsupport::mp4TopLevelBoxes(first.body), (std::vector<std::string>{"ftyp", "moov"}));
        std::vector<std::size_t> order(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = i;
        std::ranges::shuffle(order, shuffle);
        std::vector<std::string> bodies(count);
        for (std::size_t n : order) {
            Reply r = segment(c.id, c.plan, std::to_string(n));
            ASSERT_EQ(r.status, 200u) << n << ": " << r.body;
            EXPECT_EQ(r.header("Content-Type"), "video/iso.segment");
            EXPECT_EQ(r.header("Cache-Control"), "max-age=86400");
            ASSERT_FALSE(r.body.empty());
            EXPECT_EQ(testsupport::mp4TopLevelBoxes(r.body).front(), "moof");
            EXPECT_TRUE(fragmentTimesNonNegative(r.body)) << "segment " << n;
            bodies[n] = r.body;
            const fs::path alone = sandbox.path() / "alone.mp4";
            test::writeFile(alone, first.body + r.body);
            EXPECT_EQ(decodeErrors(alone), "") << "segment " << n << " alone";
        }
        EXPECT_EQ(init(c.id, c.plan).body, first.body) << "the init section is the same every time";
        // Every run makes it again, and any run's must be the one players hold.
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find("came out different"), std::string::npos) << line;

        std::string whole = first.body;
        for (const auto& b : bodies) whole += b;
        const fs::path joined = sandbox.path() / "joined.mp4";
        test::writeFile(joined, whole);
        EXPECT_EQ(decodeErrors(joined), "");
        for (const char* kind : {"v", "a"}) {
            if (std::string_view(c.plan).find(std::string(kind) + "-") != std::string_view::npos) continue;
            const auto p = packets(joined, kind);
            ASSERT_FALSE(p.empty()) << kind;
            if (std::string_view(kind) == "v") {
                EXPECT_EQ(static_cast<int>(p.size()), c.frames) << "no frame lost or twice";
            }
            double frame = 0;
            for (const auto& q : p) frame = std::max(frame, q.duration);
            double played = 0;
            for (std::size_t i = 1; i < p.size(); ++i) {
                const double gap = p[i].pts - (p[i - 1].pts + p[i - 1].duration);
                EXPECT_LE(std::abs(gap), frame + 0.001) << kind << " at " << p[i].pts;
            }
            for (const auto& q : p) played += q.duration;
            // Overlaps hide between the gaps above: what is played twice is bounded at each cut.
            const double span = p.back().pts + p.back().duration - p.front().pts;
            EXPECT_LE(played, span + static_cast<double>((count + 1) * c.overlap) * frame + 1e-6)
                << kind << ": segments overlap";
            if (c.frames == 0) {
                EXPECT_GE(span, playlistSeconds(c.id, c.plan) - frame) << "sound ends early";
            }
            if (c.tone) {
                // The source's own first and last frames fade in and out.
                const fs::path kept = laidOver(joined, sandbox.path() / "kept.mp4");
                EXPECT_EQ(toneFaults(kept, 0.1, span - 0.1, c.click), std::vector<double>{})
                    << "the sound does not hold";
            }
        }
    }
}

TEST_F(StreamSegments, OneRunServesAllAskersAndTheNextTwoAreMadeAhead) {
    const fs::path gate = sandbox.path() / "gate";
    StreamSettings s = settings;
    s.ffmpeg = standIn(sandbox.path() / "gated", runs, gate.string());
    s.spares = 0;  // every run is then a line of the log, started when its job starts
    use(s);
    std::vector<std::future<Reply>> same;
    for (int i = 0; i < 6; ++i)
        same.push_back(std::async(std::launch::async, [this] { return segment("film.mkv", "v0c.a1t", "0"); }));
    // The asked one and two ahead; nothing more.
    ASSERT_TRUE(test::waitFor([&] { return lines(runs).size() == 2 && streamRunCounts().waiting == 1; }, 30s));
    test::writeFile(gate, "");
    std::vector<Reply> got;
    for (auto& r : same) got.push_back(r.get());
    for (const Reply& r : got) {
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, got.front().body);
    }
    ASSERT_TRUE(test::waitFor([&] { return nothingRunning(); }, 30s));
    ASSERT_EQ(segmentsOf("film.mkv", "v0c.a1t"), 3u);
    EXPECT_EQ(lines(runs).size(), 3u);
    // Asking for 1 finds it made, and 2 too; there is nothing after 2.
    EXPECT_EQ(segment("film.mkv", "v0c.a1t", "1").status, 200u);
    EXPECT_EQ(init("film.mkv", "v0c.a1t").status, 200u);
    ASSERT_TRUE(test::waitFor([&] { return nothingRunning(); }, 30s));
    EXPECT_EQ(lines(runs).size(), 3u) << "the init section came with the first segment";
}

TEST_F(StreamSegments, AFullQueueIs503AndARunPastItsLimitIs500) {
    const StreamSettings plain = settings;
    StreamSettings s = plain;
    s.maxWaiting = 0;
    use(s);
    Reply busy = segment("film.mkv", "v0c.a1c", "0");
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.header("Retry-After"), "1");
    EXPECT_EQ(busy.body, "{\"error\":\"busy: too many segments are being made\"}\n");

    s = plain;
    s.timeLimit = 2s;
    s.ffmpeg = standIn(sandbox.path() / "stuck", runs, (sandbox.path() / "never").string());
    use(s);
    Reply late = segment("film.mkv", "v0c.a1c", "0");
    EXPECT_EQ(late.status, 500u);
    EXPECT_EQ(late.body, "{\"error\":\"segment: not made within 2 s\"}\n");
    ASSERT_TRUE(test::waitFor([&] { return nothingRunning(); }, 30s));
    const auto log = lines(runs);
    ASSERT_FALSE(log.empty());
    const pid_t pid = std::stoi(log.front().substr(0, log.front().find(' ')));
    EXPECT_TRUE(test::waitFor([&] { return ::kill(pid, 0) != 0; }, 10s)) << "the stuck run is gone";
}

TEST_F(StreamSegments, AThousandRequestsComeInOrderWithinTheBoundWhileAnotherClientIsServed) {
    const fs::path gate = sandbox.path() / "gate";
    StreamSettings s = settings;
    s.ffmpeg = standIn(sandbox.path() / "fast", runs, gate.string(), "*long.mkv*", fixtures().path("canned.mp4"));
    s.spares = 0;  // the order shows in the arguments only when they hold the times
    use(s);
    ASSERT_EQ(segmentsOf("long.mkv", "v0c.a-"), 1000u);
    test::Client a(port);
    std::string all;
    for (int n = 0; n < 1000; ++n)
        all += fmt::format("GET /api/hls/segment.m4s?id=long.mkv&plan=v0c.a-&n={} HTTP/1.1\r\nHost: x\r\n\r\n", n);
    std::jthread sender([&] { a.sendRaw(all); });
    // Both runners busy with this client, held; then another host asks.
    ASSERT_TRUE(test::waitFor([&] { return streamRunCounts().running == 2; }, 30s));
    auto other = std::async(std::launch::async, [this] {
        test::Client b(port, "127.0.0.2");
        b.sendRaw("GET /api/hls/segment.m4s?id=film.mkv&plan=v0c.a1c&n=2 HTTP/1.1\r\nHost: x\r\n\r\n");
        return b.read();
    });
    ASSERT_TRUE(test::waitFor([&] { return streamRunCounts().waiting >= 2; }, 30s));
    test::writeFile(gate, "");
    for (int n = 0; n < 1000; ++n) {
        // A loaded machine's disk can hold a child up for seconds before its exec: a minute in all.
        Reply r = a.read();
        for (int tries = 0; r.status == 0 && tries < 5; ++tries) r = a.read();
        ASSERT_EQ(r.status, 200u) << n;
    }
    EXPECT_EQ(other.get().status, 200u);
    EXPECT_LE(streamRunCounts().mostRunning, 2u);
    // Runs in the order asked, and the other host's in the next turn, not after the thousand.
    const auto log = lines(runs);
    std::vector<double> starts;
    std::size_t otherAt = 0;
    const std::regex ss(R"(-ss ([0-9.]+))");
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].find("film.mkv") != std::string::npos) {
            otherAt = i;
            continue;
        }
        std::smatch m;
        starts.push_back(std::regex_search(log[i], m, ss) ? std::stod(m[1]) : 0);
    }
    ASSERT_EQ(starts.size(), 1000u);
    // Two runners may start neighbours in either order; nothing comes later than that.
    for (std::size_t i = 3; i < starts.size(); ++i)
        EXPECT_GT(starts[i], *std::max_element(starts.begin(), starts.begin() + static_cast<long>(i) - 2)) << i;
    EXPECT_LE(otherAt, 5u);
}

TEST_F(StreamSegments, ASeekIsMadeByARunStartedAheadThatMakesWhatAFreshRunMakes) {
    struct Case {
        const char* id;
        const char* plan;
        const char* n;
    };
    // The same packets at the same times, copied or encoded, picture and sound, alone or together.
    const Case cases[] = {{"film.mkv", "v0c.a-", "2"},  {"clip.mp4", "v0c.a-", "1"},  {"hevc.mkv", "v0c.a-", "1"},
                          {"film.mkv", "v0c.a1t", "1"}, {"film.mkv", "v-.a1t", "7"},  {"clip.mp4", "v-.a1t", "3"},
                          {"it's.mkv", "v-.a1t", "4"},  {"film.mkv", "v0c.a1c", "2"}, {"clip.mp4", "v0c.a1c", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.id, c.plan));
        StreamSettings fresh = settings;
        fresh.cacheDir = (sandbox.path() / "fresh").string();
        fresh.spares = 0;
        fresh.lookAhead = 0;
        use(fresh);
        const Reply wanted = segment(c.id, c.plan, c.n);
        ASSERT_EQ(wanted.status, 200u) << wanted.body;
        const Reply wantedInit = init(c.id, c.plan);
        fs::remove_all(sandbox.path() / "fresh");

        StreamSettings ahead = fresh;
        ahead.cacheDir = (sandbox.path() / "ahead").string();
        ahead.spares = 4;
        use(ahead);
        const std::size_t start = lines(runs).size();
        ASSERT_EQ(segment(c.id, c.plan, "0").status, 200u);
        // The run for 0 and two spares; the runs that make the next requests are waiting
        // already, before they are asked for.
        ASSERT_TRUE(
            test::waitFor([&] { return streamRunCounts().spares == 2 && lines(runs).size() == start + 3; }, 30s));
        EXPECT_NE(lines(runs).back().find("pipe:0"), std::string::npos);
        const Reply got = segment(c.id, c.plan, c.n);
        ASSERT_EQ(got.status, 200u) << got.body;
        EXPECT_EQ(init(c.id, c.plan).body, wantedInit.body);
        // One taken and one started in its place: no run of its own for the request.
        EXPECT_TRUE(
            test::waitFor([&] { return streamRunCounts().spares == 2 && lines(runs).size() == start + 4; }, 30s));
        const fs::path a = sandbox.path() / "fresh.mp4", b = sandbox.path() / "ahead.mp4";
        test::writeFile(a, wantedInit.body + wanted.body);
        test::writeFile(b, wantedInit.body + got.body);
        for (const char* kind : {"v", "a"}) {
            const auto pa = packets(a, kind), pb = packets(b, kind);
            ASSERT_EQ(pa.size(), pb.size()) << kind;
            for (std::size_t i = 0; i < pa.size(); ++i) EXPECT_NEAR(pa[i].pts, pb[i].pts, 1e-6) << kind << i;
        }
        use(settings);
        fs::remove_all(sandbox.path() / "ahead");
    }
}

TEST_F(StreamSegments, AClientThatGoesAwayLeavesNothingRunning) {
    const fs::path gate = sandbox.path() / "never";
    StreamSettings s = settings;
    s.ffmpeg = standIn(sandbox.path() / "held", runs, gate.string());
    s.timeLimit = 120s;  // only the client's leaving ends these runs (the stand-ins give up at 30 s)
    use(s);
    {
        test::Client c(port);
        c.sendRaw("GET /api/hls/segment.m4s?id=film.mkv&plan=v0c.a1t&n=1 HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(test::waitFor([&] { return lines(runs).size() == 2; }, 30s));  // n=1 and n=2 ahead
    }
    ASSERT_TRUE(test::waitFor([&] { return nothingRunning(); }, 20s)) << "the asked run and the one ahead";
    for (const auto& line : lines(runs)) {
        const pid_t pid = std::stoi(line.substr(0, line.find(' ')));
        EXPECT_TRUE(test::waitFor([&] { return ::kill(pid, 0) != 0; }, 10s)) << "ffmpeg " << pid << " was killed";
    }
    EXPECT_FALSE(fs::exists(cacheDir) && std::ranges::any_of(fs::directory_iterator(cacheDir), [](const auto& e) {
                     return e.path().extension() == ".m4s";
                 }));
}

TEST_F(StreamSegments, BadInputGetsAClearAnswerAndStartsNothing) {
    struct Case {
        std::string target;
        unsigned status;
        std::string error;
    };
    const std::string seg = "/api/hls/segment.m4s?";
    const Case cases[] = {
        {seg + "id=film.mkv&plan=v0c.a1c&n=x", 400, "invalid segment index"},
        {seg + "id=film.mkv&plan=v0c.a1c&n=-1", 400, "invalid segment index"},
        {seg + "id=film.mkv&plan=v0c.a1c&n=+1", 400, "invalid segment index"},
        {seg + "id=film.mkv&plan=v0c.a1c&n=", 400, "invalid segment index"},
        {seg + "id=film.mkv&plan=v0c.a1c", 400, "invalid segment index"},
        {seg + "id=film.mkv&plan=v0c.a1c&n=99999999999999999999999", 400, "invalid segment index"},
        {seg + "id=film.mkv&plan=v0c.a1c&n=3", 404, "segment not found"},
        {seg + "id=film.mkv&plan=nonsense&n=0", 400, "invalid plan"},
        {seg + "id=film.mkv&plan=v0c.a7c&n=0", 404, "stream not found"},
        {seg + "id=../outside/clip.mp4&plan=v0c.a1c&n=0", 400, "invalid id"},
        {seg + "id=gone.mkv&plan=v0c.a1c&n=0", 404, "file not found"},
        {"/api/hls/init.mp4?id=film.mkv&plan=", 400, "invalid plan"},
        {"/api/subtitles?id=film.mkv&stream=x", 400, "invalid stream"},
        {"/api/subtitles?id=film.mkv&stream=9", 404, "subtitle stream not found"},
        {"/api/subtitles?id=film.mkv&stream=1", 404, "subtitle stream not found"},
        {"/api/subtitles?id=film.mkv", 400, "not a subtitle file"},
        {"/api/subtitles?id=../outside/clip.mp4", 400, "invalid id"},
    };
    for (const Case& c : cases) {
        Reply r = get(port, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.target;
    }
    Reply broken = segment("broken.mkv", "v0c.a1c", "0");
    EXPECT_EQ(broken.status, 422u);
    EXPECT_TRUE(broken.body.starts_with("{\"error\":\"not a playable video: ")) << broken.body;
    EXPECT_EQ(test::request(port, "POST", seg + "id=film.mkv&plan=v0c.a1c&n=0").status, 405u);
    EXPECT_TRUE(lines(runs).empty()) << "no ffmpeg for any of these";
    EXPECT_TRUE(nothingRunning());
}

TEST_F(StreamSegments, AReplacedOrDeletedFileNeverGetsTheOldBytes) {
    const Reply before = segment("clip.mp4", "v0c.a1c", "0");
    ASSERT_EQ(before.status, 200u);
    fs::remove(media / "clip.mp4");
    EXPECT_EQ(segment("clip.mp4", "v0c.a1c", "0").status, 404u);
    // Another video under the old name: made anew from it, or refused; never the old bytes.
    fs::copy_file(fixtures().path("rec.ts"), media / "clip.mp4");
    const Reply after = segment("clip.mp4", "v0c.a1c", "0");
    EXPECT_TRUE(after.status == 200u || after.status == 404u) << after.status << after.body;
    EXPECT_NE(after.body, before.body);
    const Reply afterInit = init("clip.mp4", "v0c.a1c");
    EXPECT_EQ(afterInit.status, 200u) << afterInit.body;
}

TEST_F(StreamSegments, SubtitlesInsideAndBesideComeAsWebVttFromTheCache) {
    for (const char* target : {"/api/subtitles?id=film.mkv&stream=2", "/api/subtitles?id=film.srt"}) {
        SCOPED_TRACE(target);
        Reply r = get(port, target);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "text/vtt; charset=utf-8");
        EXPECT_TRUE(r.body.starts_with("WEBVTT")) << r.body;
        // mkvmerge moves the film 5 ms on; its cues move with it.
        EXPECT_TRUE(std::regex_search(r.body, std::regex(R"(00:01\.00[05] --> 00:02\.50[05]\nFish &amp; chips\n)")))
            << r.body;
        EXPECT_TRUE(std::regex_search(r.body, std::regex(R"(00:08\.00[05] --> 00:09\.00[05]\nTwo\n)"))) << r.body;
        EXPECT_EQ(get(port, target).body, r.body);
    }
    std::size_t vtts = 0;
    for (const auto& e : fs::directory_iterator(cacheDir)) vtts += e.path().extension() == ".vtt" ? 1 : 0;
    EXPECT_EQ(vtts, 2u);
}

TEST_F(StreamSegments, TheCacheIsPrivateBoundedAndClearsHalfWrittenFilesAtStart) {
    fs::create_directories(cacheDir);
    fs::permissions(cacheDir, fs::perms::all);
    test::writeFile(cacheDir / ".abc-half.m4s", "half");
    use(settings);  // opened afresh at the next request
    const Reply last = segment("film.mkv", "v0c.a1c", "2");
    ASSERT_EQ(last.status, 200u);
    EXPECT_FALSE(fs::exists(cacheDir / ".abc-half.m4s"));
    EXPECT_EQ(fs::status(cacheDir).permissions() & fs::perms::all, fs::perms::owner_all);
    const std::size_t initSize = init("film.mkv", "v0c.a1c").body.size();
    const std::size_t first = segment("film.mkv", "v0c.a1c", "0").body.size();
    const std::size_t second = segment("film.mkv", "v0c.a1c", "1").body.size();

    // Room for the init section and two of the three: the least recently used goes first.
    StreamSettings s = settings;
    s.lookAhead = 0;
    s.spares = 0;  // runs are counted by the log's lines: none may start on its own
    s.cacheDir = (sandbox.path() / "cache/bounded").string();
    s.maxBytes = initSize + first + last.body.size() + second / 2;
    use(s);
    const fs::path bounded = s.cacheDir;
    ASSERT_EQ(segment("film.mkv", "v0c.a1c", "0").status, 200u);
    ASSERT_EQ(segment("film.mkv", "v0c.a1c", "1").status, 200u);
    ASSERT_EQ(segment("film.mkv", "v0c.a1c", "0").status, 200u);  // used again: 1 is now the oldest
    ASSERT_EQ(segment("film.mkv", "v0c.a1c", "2").status, 200u);
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(bounded)) total += fs::file_size(e.path());
    EXPECT_LE(total, s.maxBytes);
    const std::size_t made = lines(runs).size();
    ASSERT_EQ(segment("film.mkv", "v0c.a1c", "0").status, 200u);
    EXPECT_EQ(lines(runs).size(), made) << "the recently used one stayed";
    ASSERT_EQ(segment("film.mkv", "v0c.a1c", "1").status, 200u);
    EXPECT_EQ(lines(runs).size(), made + 1) << "the least recently used one went";
}

}  // namespace
}  // namespace vidmora::server
