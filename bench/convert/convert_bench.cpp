// Engine overhead against plain ffmpeg: converts one generated 20-second 720p clip through
// ConvertToMP4WithBase and by running ffmpeg directly with the same arguments, and prints
// both wall times, their ratio and the progress watcher's CPU time.
//
//   build/bench/convert/convert_bench [--runs N] [--keep]
//
// Engine log lines go to standard error; the figures to standard output.
#include "base/log.h"
#include "base/process.h"
#include "converter/bin.h"
#include "converter/ffmpeg.h"
#include "converter/paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace conv = vidmora::converter;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

vidmora::Result<void> makeClip(const std::string& out) {
    auto run = vidmora::runChild({
        .program = conv::FFmpegPath(),
        .args = {"-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=20",
                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=20", "-c:v", "libx264", "-preset",
                 "ultrafast", "-c:a", "aac", "-y", out},
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    if (!run.status) return vidmora::fail(run.status.error().message() + ": " + run.stderrText);
    return vidmora::ok();
}

// ffmpeg run the way the engine runs it (progress file, stderr collected), minus the engine.
vidmora::Result<double> runDirect(const std::string& input, const std::string& dir) {
    std::string progress = dir + "/direct-progress-XXXXXX";
    int fd = ::mkstemp(progress.data());
    if (fd < 0) return vidmora::fail("mkstemp failed");
    ::close(fd);
    auto start = Clock::now();
    auto child = vidmora::ChildProcess::start({
        .program = conv::FFmpegPath(),
        .args = conv::conversionArgs(input, progress, conv::DefaultPreset(), dir + "/direct.mp4"),
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    if (!child) return vidmora::fail(child.error());
    auto status = child->wait();
    double wall = secondsSince(start);
    ::unlink(progress.c_str());
    if (!status) return vidmora::fail(status.error().message() + conv::ffmpegErrorTail(child->stderrText()));
    return wall;
}

struct EngineRun {
    double wall;
    double watcherCpu;
    int ticks;
};

vidmora::Result<EngineRun> runEngine(const std::string& input, const std::string& dir) {
    conv::RunStats stats;
    int reports = 0;
    auto start = Clock::now();
    auto out = conv::convertToMP4({}, input, dir, "engine", conv::DefaultPreset(), [&](double) { ++reports; }, &stats);
    double wall = secondsSince(start);
    if (!out) return vidmora::fail(out.error());
    return EngineRun{wall, std::chrono::duration<double>(stats.watcher.cpuTime).count(), stats.watcher.ticks};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 1;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--keep") {
            keep = true;
        } else {
            fmt::print(stderr, "usage: convert_bench [--runs N] [--keep]\n");
            return 2;
        }
    }

    std::string dir = "/tmp/vidmora-convert-bench-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        fmt::print(stderr, "mkdtemp failed\n");
        return 1;
    }
    auto cleanup = [&] {
        if (!keep) std::filesystem::remove_all(dir);
    };
    const std::string clip = dir + "/clip720p.mkv";
    // Other work on the machine skews one-run figures more than the engine does.
    std::string load;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) load = buf;
        std::fclose(f);
    }
    fmt::print("load average: {}", load.empty() ? "unknown\n" : load);
    fmt::print("ffmpeg: {}\ngenerating 20 s 1280x720 clip...\n", conv::FFmpegPath());
    std::fflush(stdout);
    if (auto made = makeClip(clip); !made) {
        fmt::print(stderr, "clip: {}\n", made.error().message());
        cleanup();
        return 1;
    }

    std::vector<double> engineWalls, directWalls, watcherCpus;
    for (int r = 0; r < runs; ++r) {
        // Alternate the order so neither side always runs on a warmer machine.
        const bool directFirst = r % 2 == 1;
        vidmora::Result<double> direct = 0.0;
        if (directFirst) direct = runDirect(clip, dir);
        auto engine = runEngine(clip, dir);
        if (!directFirst) direct = runDirect(clip, dir);
        if (!engine || !direct) {
            fmt::print(stderr, "run failed: {}\n", !engine ? engine.error().message() : direct.error().message());
            cleanup();
            return 1;
        }
        engineWalls.push_back(engine->wall);
        directWalls.push_back(*direct);
        watcherCpus.push_back(engine->watcherCpu);
        fmt::print("run {}: engine {:.3f} s, ffmpeg {:.3f} s, ratio {:.4f}, watcher CPU {:.2f} ms over {} ticks\n", r + 1,
                   engine->wall, *direct, engine->wall / *direct, engine->watcherCpu * 1e3, engine->ticks);
        std::fflush(stdout);
    }

    double e = median(engineWalls), d = median(directWalls);
    double overhead = (e / d - 1) * 100;
    fmt::print("\nengine wall   {:.3f} s (median of {})\n", e, runs);
    fmt::print("ffmpeg wall   {:.3f} s\n", d);
    fmt::print("ratio         {:.4f} ({:+.2f} %, goal within 2 %: {})\n", e / d, overhead, overhead <= 2 ? "met" : "not met");
    fmt::print("watcher CPU   {:.2f} ms (median)\n", median(watcherCpus) * 1e3);
    if (keep) fmt::print("files kept in {}\n", dir);
    cleanup();
    return 0;
}
