// Posters through the real server on loopback, made by the real ffmpeg from fixtures that
// ffmpeg makes here. Stand-in ffmpeg scripts (which start the real one) count the runs, hold
// them at a gate, or never finish.
#include "server/poster.h"
#include "base/process.h"
#include "server/api.h"
#include "server/poster_cache.h"
#include "server/poster_service.h"
#include "server/server.h"

#include "test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace vidmora::server {
namespace {

using test::get;
using test::Reply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The common flags go in front, ahead of the inputs. "-nostdin" keeps ffmpeg from reading the
// test's terminal and "-y" from asking before it overwrites. A failed run throws with ffmpeg's own
// error text, so a broken fixture is reported as such and not as a failed poster test.
void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-nostdin", "-v", "error", "-y"});
    ChildRun run = runChild({.program = "ffmpeg", .args = std::move(args), .stderrMode = ErrorOutputMode::Capture});
    if (!run.status) throw std::runtime_error("fixture: ffmpeg: " + run.stderrText);
}

const std::string kX264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";

// Splits on white space with no quoting. It suits fixed option strings such as kX264; paths and
// filter graphs may hold spaces and are added as single arguments.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Two colours: red until `change` seconds, then green, key frames only where `keys` says.
void twoColours(const fs::path& out, double seconds, double change, const std::string& keys) {
    // Two colour sources joined end to end. With seconds 20 and change 2.2 the red part lasts 2.2
    // s and the green one 17.8 s, so change must stay below seconds.
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  fmt::format("color=red:size=640x360:rate=25:d={}[a];"
                                              "color=0x00ff00:size=640x360:rate=25:d={}[b];[a][b]concat",
                                              change, seconds - change)};
    for (auto& w : words(kX264)) args.push_back(w);
    // "scenecut=0" stops x264 from adding a key frame where the colour changes. Without it
    // plain.mp4 would gain one at 2.2 s, beside those the expression asks for at 0, 2.5, 5 s and
    // so on.
    args.insert(args.end(), {"-x264-params", "scenecut=0", "-force_key_frames", keys, out.string()});
    ffmpeg(args);
}

// The media every test starts from, made once.
struct Fixtures {
    // Declared ahead of the constructor's work, which writes every fixture below it through
    // path().
    test::TempDir dir;
    fs::path path(const char* name) const { return dir.path() / name; }

    // Any ffmpeg failure in here throws out of the constructor, so no half-made set of fixtures is
    // ever handed to a test.
    Fixtures() {
        // 20 s: a tenth in is 2 s; red until 2.2 s, key frames at 0 and every 2.5 s. The first
        // key frame after 2 s is green; the first frame and the frame at 2 s are red.
        twoColours(path("plain.mp4"), 20, 2.2, "expr:gte(t,n_forced*2.5)");
        // 4 s is short: its first frame, red.
        twoColours(path("short.mp4"), 4, 0.4, "expr:gte(t,n_forced*1)");
        // The same picture as short.mp4 under a second name, for tests that need several videos
        // and do not care what they show.
        twoColours(path("other.mp4"), 4, 0.4, "expr:gte(t,n_forced*1)");
        // A phone held upright: the upright picture (white top, black bottom) is stored turned
        // a quarter anticlockwise, with a display matrix turning it back, as phones write it.
        fs::path stored = path("stored.mp4");
        // Two 360x320 halves stacked make 360x640, stored turned as 640x360. A poster 320 wide is
        // then 320 * 640 / 360 = 568.9 high, and the test expects 568.
        std::vector<std::string> args{"-f", "lavfi", "-i",
                                      "color=white:size=360x320:rate=25:d=2[a];color=black:size=360x320:rate=25:d=2[b];"
                                      "[a][b]vstack,transpose=cclock"};
        for (auto& w : words(kX264)) args.push_back(w);
        args.push_back(stored.string());
        ffmpeg(args);
        ffmpeg({"-i", stored.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270", path("phone.mp4").string()});
        // PAL 16:9: 720x576 stored, shown 1024x576.
        args = {"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25:d=2", "-vf", "setsar=64/45"};
        // The numbers: 720 * 64 / 45 = 1024, so the shown shape is 16:9 and a poster 320 wide is
        // 180 high. Ignoring the pixel aspect would give 320x256.
        for (auto& w : words(kX264)) args.push_back(w);
        args.push_back(path("anamorphic.mkv").string());
        ffmpeg(args);
        // Pure red in PQ and BT.2020, 10 bits. Shown without tone mapping it turns brown.
        ffmpeg({"-f", "lavfi", "-i", "color=red:size=320x180:rate=25:d=2", "-vf",
                "format=yuv420p,zscale=tin=bt709:min=bt709:pin=bt709:rin=limited:t=smpte2084:p=bt2020:m=bt2020nc:"
                "r=limited:npl=100,format=yuv420p10le",
                "-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "high10", "-color_primaries", "bt2020",
                "-color_trc", "smpte2084", "-colorspace", "bt2020nc", path("hdr.mp4").string()});
        // Sound only: a valid file that has no video stream to take a still from.
        ffmpeg({"-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac", path("song.mp4").string()});
        test::writeFile(path("broken.mp4"), test::patternBytes(50000));
    }
};

// Built on the first call, and the language lets only one thread build it. If the constructor
// throws, the static stays unset and the next call tries again.
const Fixtures& fixtures() {
    static auto* f = new Fixtures;
    return *f;
}

// A width of 0 is how decode reports failure, so tests look at it, or at a colour, before trusting
// the picture.
struct Picture {
    int width = 0;
    int height = 0;
    // Three bytes a pixel, row after row from the top with no padding.
    std::string rgb;
    // Mean of each channel over rows [top, bottom) as fractions of the height.
    std::array<double, 3> mean(double top = 0, double bottom = 1) const {
        std::array<double, 3> sum{};
        // Fractions are cut down to whole rows and the end row is left out. At height 568, mean(0,
        // 0.4) covers rows 0 to 226 and mean(0.6, 1) rows 340 to 567.
        const int from = static_cast<int>(top * height), to = static_cast<int>(bottom * height);
        for (int y = from; y < to; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    sum[c] += static_cast<unsigned char>(rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c]);
        // An empty picture divides zero by zero here and gives NaN. Every comparison with NaN is
        // false, so red and green both reject a picture that failed to decode.
        for (double& s : sum) s /= static_cast<double>(to - from) * width;
        return sum;
    }
};

// Decoded by ffmpeg, the JPEG's size by ffprobe.
Picture decode(const std::string& jpeg, const fs::path& scratch) {
    // Both programs read this file, and each call overwrites it; two decodes at once need two
    // scratch paths.
    test::writeFile(scratch, jpeg);
    ChildRun probe = runChild(
        {.program = "ffprobe",
         .args = {"-v", "error", "-show_entries", "stream=width,height,codec_name", "-of", "csv=p=0", scratch.string()},
         .stdoutMode = OutputMode::Capture});
    Picture p;
    // One byte more than the 31 characters "%31[^,]" may store, for the closing zero.
    char codec[32] = {};
    // ffprobe prints the fields in its own order, codec first, as in "mjpeg,320,180". All three
    // must be read: a failed run, a short line or another codec gives the empty picture.
    if (!probe.status || std::sscanf(probe.stdoutText.c_str(), "%31[^,],%d,%d", codec, &p.width, &p.height) != 3 ||
        std::string(codec) != "mjpeg")
        return {};
    ChildRun raw =
        runChild({.program = "ffmpeg",
                  .args = {"-v", "error", "-i", scratch.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                  .stdoutMode = OutputMode::Capture});
    p.rgb = raw.stdoutText;
    // The byte count decides whether decoding worked: 320x180 needs exactly 172800 bytes. Output
    // cut short, or a second frame, is refused, which keeps the indexing in mean() within the
    // string.
    if (p.rgb.size() != static_cast<std::size_t>(p.width) * p.height * 3) return {};
    return p;
}

// A stand-in ffmpeg: notes its pid in `log`, waits (at most 30 s) for `gate` when given, then
// becomes the real ffmpeg, or, with `hang`, a sleep that outlasts any time limit.
std::string standIn(const fs::path& at, const fs::path& log, const std::string& gate = "", bool hang = false) {
    // Looked up now and written into the script by path, because the script itself is what the
    // server will run as ffmpeg.
    auto real = lookPath("ffmpeg");
    if (!real) throw std::runtime_error("no ffmpeg on PATH");
    // One line is appended per start, so the number of lines in the log is the number of runs.
    // Paths stand in single quotes, which lets blanks and "%d" through unchanged but rules out a
    // path with a quote in it.
    std::string script = "#!/bin/sh\necho $$ >> '" + log.string() + "'\n";
    // 300 rounds of 0.1 s make the 30 s. After that the script goes on even with the gate shut, so
    // a failed test cannot leave it waiting forever.
    if (!gate.empty())
        script += "i=0; while [ ! -e '" + gate + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n";
    // "exec" replaces the shell and keeps its pid, so the logged pid is that of the real ffmpeg or
    // of the sleep, and killing it leaves no child behind. "$@" in quotes hands each argument on
    // whole.
    script += hang ? "exec sleep 60\n" : "exec '" + *real + "' \"$@\"\n";
    // The execute bits are needed, as the server starts this file directly as a program.
    test::writeFile(at, script, 0755);
    return at.string();
}

std::vector<std::string> lines(const fs::path& file) { return testsupport::readLines(file); }

// Gives bare names, in whatever order the directory yields them, and nothing when the folder has
// not been made. Callers use the count, or join a name to the folder again.
std::vector<std::string> cached(const fs::path& dir, const std::string& suffix) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path().filename().string());
    return out;
}

class Posters : public test::RunningServer {
protected:
    // Each test gets its own copies, so overwriting one, as with broken.mp4, leaves the shared
    // fixtures as they were.
    void fillMedia() override {
        for (const char* name : {"plain.mp4", "short.mp4", "other.mp4", "phone.mp4", "anamorphic.mkv", "hdr.mp4",
                                 "song.mp4", "broken.mp4"})
            fs::copy_file(fixtures().path(name), media / name);
        fs::create_directories(media / "Trips/.private");
        // Hidden names and the outside folder hold playable videos. A refusal in the identifier
        // test therefore cannot come from a missing or unreadable file.
        fs::copy_file(fixtures().path("short.mp4"), media / ".hidden.mp4");
        fs::copy_file(fixtures().path("short.mp4"), media / "Trips/.private/clip.mp4");
        fs::create_directories(sandbox.path() / "outside");
        fs::copy_file(fixtures().path("short.mp4"), sandbox.path() / "outside/clip.mp4");
    }
    void SetUp() override {
        RunningServer::SetUp();
        settings.cacheDir = cacheDir.string();
        settings.tools.ffmpeg = standIn(sandbox.path() / "ffmpeg", runs);
        usePosterSettings(settings);
    }
    void TearDown() override {
        // The settings are set through a free function and not on the server object, so they are
        // put back to defaults here; otherwise paths inside this test's sandbox would stay in
        // force after it.
        usePosterSettings({});
        RunningServer::TearDown();
    }
    // Also called with unchanged settings, which is how these tests act out a restart: what still
    // holds afterwards was read from disk.
    void use(const PosterSettings& s) {
        settings = s;
        usePosterSettings(settings);
    }
    // The id goes into the query exactly as given, so a case can send "%2e%2e" or "..". An id with
    // characters special to a query must be encoded by the caller.
    Reply poster(const std::string& id, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return get(port, "/api/poster?id=" + id, headers);
    }
    Picture picture(const Reply& r) { return decode(r.body, sandbox.path() / "scratch.jpg"); }

    // "%d" in the path, as a user's folder may have it: the image muxer must not read it as a number.
    fs::path cacheDir = sandbox.path() / "cache %d/posters";
    fs::path runs = sandbox.path() / "runs.log";
    PosterSettings settings;
};

// Wide limits leave room for JPEG loss and colour conversion. No mean can pass both tests, since
// red needs its first channel above 150 and green needs it below 60.
bool red(const std::array<double, 3>& c) { return c[0] > 150 && c[1] < 60 && c[2] < 60; }
bool green(const std::array<double, 3>& c) { return c[1] > 150 && c[0] < 60 && c[2] < 60; }

TEST_F(Posters, StillsAreUprightInTheirDisplayAspectFromTheRightMoment) {
    struct Case {
        const char* id;
        int width, height;
        std::function<bool(const Picture&)> looks;
        const char* what;
    };
    // The phone case leaves out the middle fifth, where white meets black. The anamorphic one
    // accepts any picture, because its point is the size alone.
    const std::vector<Case> cases = {
        {"plain.mp4", 320, 180, [](const Picture& p) { return green(p.mean()); },
         "the first key frame after a tenth in (green), not the first frame or the frame at 2 s (red)"},
        {"short.mp4", 320, 180, [](const Picture& p) { return red(p.mean()); }, "a short clip's first frame (red)"},
        {"phone.mp4", 320, 568, [](const Picture& p) { return p.mean(0, 0.4)[0] > 200 && p.mean(0.6, 1)[0] < 50; },
         "upright: white at the top, black at the bottom"},
        {"anamorphic.mkv", 320, 180, [](const Picture&) { return true; }, "16:9 as shown, not 5:4 as stored"},
        {"hdr.mp4", 320, 180, [](const Picture& p) { return red(p.mean()); },
         "tone-mapped to BT.709: still pure red, not the brown of PQ read as SDR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Reply r = poster(c.id);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
        EXPECT_EQ(r.header("Cache-Control"), "max-age=86400");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_FALSE(r.header("Last-Modified").empty());
        Picture p = picture(r);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        // An empty picture has already failed the size checks above; there is no colour worth
        // reporting for it.
        if (p.width > 0) {
            auto m = p.mean();
            EXPECT_TRUE(c.looks(p)) << c.what << "; mean rgb " << m[0] << " " << m[1] << " " << m[2];
        }
    }
}

TEST_F(Posters, CachedPostersGoOutAsFilesWithAValidatorAndNoNewRun) {
    Reply first = poster("plain.mp4");
    ASSERT_EQ(first.status, 200u) << first.body;
    const std::string etag = first.header("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(lines(runs).size(), 1u);

    Reply again = poster("plain.mp4");
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("ETag"), etag);
    // The stored file must be announced with its full length, the same number of bytes as the
    // freshly made answer.
    EXPECT_EQ(again.header("Content-Length"), std::to_string(first.body.size()));

    // A matching tag saves the body but still repeats the tag. A tag that does not match must get
    // the whole poster.
    Reply same = poster("plain.mp4", {{"If-None-Match", etag}});
    EXPECT_EQ(same.status, 304u);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.header("ETag"), etag);
    EXPECT_EQ(poster("plain.mp4", {{"If-None-Match", "\"something-else\""}}).status, 200u);
    // Both ends of a byte range are included, so 0-1 asks for two bytes, hence substr(0, 2).
    EXPECT_EQ(poster("plain.mp4", {{"Range", "bytes=0-1"}}).body, first.body.substr(0, 2));
    EXPECT_EQ(lines(runs).size(), 1u) << "cache hits start no ffmpeg";

    // The folder is the user's alone, and a new server process finds what the last one made.
    struct stat st {};
    ASSERT_EQ(::stat(cacheDir.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    use(settings);
    EXPECT_EQ(poster("plain.mp4").body, first.body);
    EXPECT_EQ(lines(runs).size(), 1u);
}

TEST_F(Posters, FilesWithoutAPictureAre404AndRememberedUntilTheyChange) {
    // One file is valid but has no video, the other cannot be read at all. Both must end in the
    // same kind of answer, with the reason after the prefix.
    for (const char* id : {"song.mp4", "broken.mp4"}) {
        SCOPED_TRACE(id);
        Reply r = poster(id);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_TRUE(r.body.starts_with("{\"error\":\"no poster: ")) << r.body;
    }
    // Read from the log and not written as a fixed number, because how many runs a hopeless file
    // costs is not the point here, only that no more follow.
    const std::size_t tried = lines(runs).size();
    EXPECT_EQ(cached(cacheDir, ".none").size(), 2u);

    use(settings);  // remembered on disk, across a restart
    EXPECT_EQ(poster("song.mp4").status, 404u);
    EXPECT_EQ(poster("broken.mp4").status, 404u);
    EXPECT_EQ(lines(runs).size(), tried) << "no ffmpeg for a file known to have no picture";

    // A broken download finished later: the new file gets its poster.
    fs::copy_file(fixtures().path("short.mp4"), media / "broken.mp4", fs::copy_options::overwrite_existing);
    EXPECT_EQ(poster("broken.mp4").status, 200u);
}

TEST_F(Posters, IdentifiersStayInsideTheMediaFolderAndHiddenNamesAreRefused) {
    struct Case {
        const char* id;
        unsigned status;
        const char* error;
    };
    // Ids that lead out of the media folder get 400. Hidden names, a folder, a missing file and an
    // empty id share one 404 text, so the answer does not tell whether a hidden file exists. The
    // "./" and "//" rows check that a different spelling does not get a hidden name through.
    const std::vector<Case> cases = {
        {"../outside/clip.mp4", 400, "invalid id"},
        {"%2e%2e/outside/clip.mp4", 400, "invalid id"},
        {"Trips/../../outside/clip.mp4", 400, "invalid id"},
        {"/etc/passwd", 400, "invalid id"},
        {".hidden.mp4", 404, "file not found"},
        {"./.hidden.mp4", 404, "file not found"},
        {"Trips/.private/clip.mp4", 404, "file not found"},
        {"Trips//.private/clip.mp4", 404, "file not found"},
        {"Trips", 404, "file not found"},
        {"missing.mp4", 404, "file not found"},
        {"", 404, "file not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Reply r = poster(c.id);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, std::string("{\"error\":\"") + c.error + "\"}\n");
    }
    // Every id above must be refused before ffmpeg is started, hidden ones included.
    EXPECT_EQ(lines(runs).size(), 0u);
    EXPECT_EQ(test::request(port, "POST", "/api/poster?id=plain.mp4").status, 405u);
    EXPECT_EQ(test::request(port, "OPTIONS", "/api/poster?id=plain.mp4").status, 204u);
}

TEST_F(Posters, AReplacedFileGetsANewPosterAndTheOldOneGoes) {
    fs::copy_file(fixtures().path("short.mp4"), media / "swap.mp4");
    Reply before = poster("swap.mp4");
    ASSERT_EQ(before.status, 200u);
    // Red before and green after: the colours prove which file the poster came from, where a new
    // tag alone would not.
    EXPECT_TRUE(red(picture(before).mean()));

    fs::copy_file(fixtures().path("plain.mp4"), media / "swap.mp4", fs::copy_options::overwrite_existing);
    Reply after = poster("swap.mp4");
    ASSERT_EQ(after.status, 200u);
    EXPECT_TRUE(green(picture(after).mean()));
    EXPECT_NE(after.header("ETag"), before.header("ETag"));
    EXPECT_NE(after.body, before.body);
    // Only swap.mp4 was asked for in this test, so a second .jpg could only be the poster of the
    // replaced file.
    EXPECT_EQ(cached(cacheDir, ".jpg").size(), 1u) << "one poster per video";
}

TEST_F(Posters, TenParallelRequestsForOneVideoStartOneFFmpeg) {
    std::vector<std::future<Reply>> replies;
    // Without std::launch::async the calls might be put off until get() and run one after another,
    // and nothing would be parallel.
    for (int i = 0; i < 10; ++i)
        replies.push_back(std::async(std::launch::async, [this] { return poster("plain.mp4"); }));
    std::vector<Reply> got;
    for (auto& r : replies) got.push_back(r.get());
    for (const Reply& r : got) {
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, got.front().body);
    }
    // Holds however the requests fall: one that arrives during the run has to share it, and one
    // that arrives later finds the poster in the cache.
    EXPECT_EQ(lines(runs).size(), 1u);
}

TEST_F(Posters, AFullQueueAnswers503AndTheOthersAreServedInTurn) {
    const fs::path gate = sandbox.path() / "gate";
    PosterSettings s = settings;
    // Room for one waiting video beyond those being made, so the fourth video has no place.
    s.maxWaiting = 1;
    s.timeLimit = 60s;  // the gate, not the limit, ends the wait
    s.tools.ffmpeg = standIn(sandbox.path() / "gated-ffmpeg", runs, gate.string());
    use(s);

    // Two runs held at the gate, then two more videos for one place in the queue.
    auto a = std::async(std::launch::async, [this] { return poster("plain.mp4"); });
    auto b = std::async(std::launch::async, [this] { return poster("short.mp4"); });
    // Both are taken, even when they arrive before the idle runners have picked the first.
    ASSERT_TRUE(test::waitFor([&] { return lines(runs).size() == 2; }, 30s));
    // Started only once both runs are in the log. Earlier, one of these could have taken a runner
    // and left plain.mp4 or short.mp4 in the queue instead.
    auto c = std::async(std::launch::async, [this] { return poster("other.mp4"); });
    auto d = std::async(std::launch::async, [this] { return poster("phone.mp4"); });
    // Whichever came second of these two is refused at once, while the runs are still held.
    auto refused = [&] {
        // A wait of 0 s only looks and does not block. Neither of the two can finish with a poster
        // while the gate is shut, so one being ready means it was refused.
        return c.wait_for(0s) == std::future_status::ready || d.wait_for(0s) == std::future_status::ready;
    };
    ASSERT_TRUE(test::waitFor(refused, 30s));
    // An empty file will do, since the script only tests that it exists. If an assertion above
    // returns early, the futures wait in their destructors until the script's own 30 s are over.
    test::writeFile(gate, "");
    std::vector<Reply> got{a.get(), b.get(), c.get(), d.get()};
    EXPECT_EQ(got[0].status, 200u);
    EXPECT_EQ(got[1].status, 200u);
    // Which of the two was refused depends on timing, so they are sorted by status. If neither or
    // both got 503, one of the checks on busy and queued fails.
    const Reply& busy = got[2].status == 503 ? got[2] : got[3];
    const Reply& queued = got[2].status == 503 ? got[3] : got[2];
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.header("Retry-After"), std::to_string(kPosterRetryAfterSeconds));
    EXPECT_EQ(busy.body, "{\"error\":\"too many posters are being made\"}\n");
    EXPECT_EQ(queued.status, 200u);
    // Two held at the gate and one from the queue; the refused request started nothing.
    EXPECT_EQ(lines(runs).size(), 3u);
}

TEST_F(Posters, ARunPastItsTimeLimitIsKilledAndAnswered404) {
    PosterSettings s = settings;
    s.timeLimit = 3s;
    s.tools.ffmpeg = standIn(sandbox.path() / "stuck-ffmpeg", runs, "", true);
    use(s);
    Reply r = poster("plain.mp4");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "{\"error\":\"no poster: no picture within 3 s\"}\n");
    auto pids = lines(runs);
    ASSERT_EQ(pids.size(), 1u);
    // Signal 0 sends nothing and only asks whether the pid exists. A process killed but not yet
    // waited for still has its pid, so this also requires that the server has collected it.
    EXPECT_NE(::kill(std::stoi(pids[0]), 0), 0) << "the stuck run is gone";
    // Remembered by this process only, not on disk.
    EXPECT_EQ(poster("plain.mp4").status, 404u);
    // The second request is answered from memory. Unlike a file without a picture, a timeout
    // leaves no .none file, so nothing on disk speaks against trying again later.
    EXPECT_EQ(lines(runs).size(), 1u);
    EXPECT_TRUE(cached(cacheDir, ".none").empty());
}

TEST_F(Posters, TheCacheKeepsItsBoundLeastRecentlyUsedFirstOut) {
    PosterSettings s = settings;
    // With two places, hdr.mp4 as the third video must push one out. By age that would be
    // short.mp4; by last use it is other.mp4, and the checks below tell the two rules apart.
    s.limits.maxEntries = 2;
    use(s);
    ASSERT_EQ(poster("short.mp4").status, 200u);
    ASSERT_EQ(poster("other.mp4").status, 200u);
    ASSERT_EQ(poster("short.mp4").status, 200u);  // used again: other.mp4 is now the oldest
    ASSERT_EQ(poster("hdr.mp4").status, 200u);
    EXPECT_EQ(cached(cacheDir, ".jpg").size(), 2u);
    const std::size_t made = lines(runs).size();
    // Asked for before other.mp4, because making that one again pushes out a further poster.
    EXPECT_EQ(poster("short.mp4").status, 200u);
    EXPECT_EQ(lines(runs).size(), made) << "the recently used one stayed";
    EXPECT_EQ(poster("other.mp4").status, 200u);
    EXPECT_EQ(lines(runs).size(), made + 1) << "the least recently used one went";

    // In bytes too, also for what an earlier run left.
    const std::uintmax_t one = fs::file_size(cacheDir / cached(cacheDir, ".jpg").front());
    // One and a half times the size of one poster: at 1000 bytes the bound is 1500, room for one
    // such poster but not two. The 100 entries keep the other bound out of play.
    s.limits = {.maxBytes = one + one / 2, .maxEntries = 100};
    use(s);
    ASSERT_EQ(poster("short.mp4").status, 200u);
    // Summed from the files themselves, so posters left from before the restart count as well.
    std::uintmax_t total = 0;
    for (const auto& name : cached(cacheDir, ".jpg")) total += fs::file_size(cacheDir / name);
    EXPECT_LE(total, s.limits.maxBytes);
}

TEST_F(Posters, AClientHoldingTheTagGets304WithoutAStillBeingMade) {
    Reply first = poster("plain.mp4");
    ASSERT_EQ(first.status, 200u);
    const std::string etag = first.header("ETag");
    ASSERT_EQ(lines(runs).size(), 1u);

    // A new cache knows nothing of the poster; the tag still names this version of the video.
    settings.cacheDir = (sandbox.path() / "fresh cache").string();
    use(settings);
    Reply same = poster("plain.mp4", {{"If-None-Match", "\"other\", " + etag}});
    EXPECT_EQ(same.status, 304u);
    EXPECT_EQ(same.header("ETag"), etag);
    EXPECT_EQ(same.header("Cache-Control"), "max-age=86400");
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(lines(runs).size(), 1u) << "a still was made for a client that has it";
    // "*" only counts where a poster exists, so it is made first, as before.
    EXPECT_EQ(poster("plain.mp4", {{"If-None-Match", "*"}}).status, 304u);
    EXPECT_EQ(lines(runs).size(), 2u);

    // A video the cache knows gives no picture answers so, whatever the client holds.
    ASSERT_EQ(poster("song.mp4").status, 404u);
    struct stat st {};
    ASSERT_EQ(::stat((media / "song.mp4").c_str(), &st), 0);
    const std::string songTag = PosterCache::etagOf(
        {(media / "song.mp4").string(), st.st_size, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec});
    EXPECT_EQ(poster("song.mp4", {{"If-None-Match", songTag}}).status, 404u);
}

TEST_F(Posters, AWaitPastItsLimitIs503AndTheRunStillFillsTheCache) {
    const fs::path gate = sandbox.path() / "gate";
    PosterSettings s = settings;
    s.timeLimit = 60s;  // the gate ends the run
    s.waitLimit = 1s;
    s.tools.ffmpeg = standIn(sandbox.path() / "gated-ffmpeg", runs, gate.string());
    use(s);
    Reply waited = poster("plain.mp4");
    EXPECT_EQ(waited.status, 503u);
    EXPECT_EQ(waited.header("Retry-After"), std::to_string(kPosterRetryAfterSeconds));
    EXPECT_EQ(waited.body, "{\"error\":\"the poster is still being made\"}\n");
    test::writeFile(gate, "");
    ASSERT_TRUE(test::waitFor([&] { return cached(cacheDir, ".jpg").size() == 1; }, 30s));
    EXPECT_EQ(poster("plain.mp4").status, 200u);
    EXPECT_EQ(lines(runs).size(), 1u) << "the second request was served from the first one's run";
}

TEST_F(Posters, AClientThatLeavesWhileWaitingLeavesTheServerHealthy) {
    const fs::path gate = sandbox.path() / "gate";
    PosterSettings s = settings;
    s.timeLimit = 60s;
    s.waitLimit = 2s;  // the connection's thread comes back soon after its client left
    s.tools.ffmpeg = standIn(sandbox.path() / "gated-ffmpeg", runs, gate.string());
    use(s);
    const std::size_t fdsBefore = test::openFdCount();
    {
        test::Client leaving(port);
        leaving.sendRaw("GET /api/poster?id=plain.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(test::waitFor([&] { return lines(runs).size() == 1; }, 30s));
    }  // gone while its poster is being made
    EXPECT_EQ(get(port, "/api/files").status, 200u) << "other requests are answered meanwhile";
    test::writeFile(gate, "");
    ASSERT_TRUE(test::waitFor([&] { return cached(cacheDir, ".jpg").size() == 1; }, 30s));
    Reply next = poster("plain.mp4");
    EXPECT_EQ(next.status, 200u);
    EXPECT_EQ(lines(runs).size(), 1u) << "the run of the client that left made the poster";
    // Its connection ends once the wait is over, and nothing of it stays open.
    EXPECT_TRUE(test::waitFor([&] { return test::openFdCount() <= fdsBefore; }, 30s))
        << test::openFdCount() << " descriptors open, " << fdsBefore << " before";
}

TEST(PosterCacheDir, FollowsXdgCacheHomeElseHome) {
    const char* oldXdg = std::getenv("XDG_CACHE_HOME");
    // Copied at once, since a later setenv may invalidate the pointer getenv returned. The pointer
    // is kept only to tell an unset variable from an empty one.
    const std::string keep = oldXdg ? oldXdg : "";
    ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
    EXPECT_EQ(posterCacheDir().value_or(""), "/x/cache/vidmora/posters");
    ::setenv("XDG_CACHE_HOME", "relative", 1);  // ignored, as the XDG rules say
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // A relative value falls back to the folder under HOME, just as an unset one would, and is not
    // joined to the working directory.
    EXPECT_EQ(posterCacheDir().value_or(""), home + "/.cache/vidmora/posters");
    // Put back for the tests that run later in this process. The checks above are EXPECT and not
    // ASSERT, so a failed one still reaches this point.
    if (oldXdg)
        ::setenv("XDG_CACHE_HOME", keep.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace vidmora::server
