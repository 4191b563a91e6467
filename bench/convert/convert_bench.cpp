// Engine overhead against plain ffmpeg: converts one generated 20-second 720p clip through
// the engine (full encode) and by running ffmpeg directly with the engine's final arguments,
// and prints both wall times, their ratio, the probe's time and the progress watcher's CPU
// time; then what the source adaptation costs (ffmpeg with the adapted against the literal
// preset arguments). A 4K line compares the engine with plain ffmpeg running the literal
// preset on a 4K clip: time and output size. The fast-path line converts a 10-minute 1080p
// H.264/AAC source that already fits the target twice through the engine: copied, and with
// a full encode forced; the goal is a copy at least 50 times faster. The queue lines run the
// 720p clip through the application's conversion queue against plain ffmpeg (goal: at most
// 1.02 times), and cancel a running conversion: the time from the cancel to ffmpeg reaped and
// its files removed (goal: under 1 s).
//
//   build/bench/convert/convert_bench [--runs N] [--skip-4k] [--fit-minutes M] [--skip-fit] [--skip-queue]
//                                     [--skip-engine] [--copy-only] [--keep]
//
// Engine log lines go to standard error; the figures to standard output.
#include "app/conversion_queue.h"
#include "base/log.h"
#include "base/process.h"
#include "base/temp_file.h"
#include "converter/bin.h"
#include "converter/conversion.h"
#include "converter/file_names.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace conv = vidmora::converter;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds used so far by this process and its waited-for children: what the engine adds
// in work, beside what it adds in waiting.
double cpuSeconds() {
    auto seconds = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children);
}

// This process's own CPU seconds, without its children: the queue's and the engine's share.
double ownCpuSeconds() {
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    return static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
           static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

vidmora::Result<void> makeClip(const std::string& out, const std::string& size, int seconds) {
    const std::string d = std::to_string(seconds);
    auto run = vidmora::runChild({
        .program = conv::FFmpegPath(),
        .args = {"-hide_banner", "-nostdin", "-v",      "error",
                 "-f",           "lavfi",    "-i",      "testsrc2=size=" + size + ":rate=30:duration=" + d,
                 "-f",           "lavfi",    "-i",      "sine=frequency=440:sample_rate=44100:duration=" + d,
                 "-c:v",         "libx264",  "-preset", "ultrafast",
                 "-c:a",         "aac",      "-y",      out},
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    if (!run.status) return vidmora::fail(run.status.error().message() + ": " + run.stderrText);
    return vidmora::ok();
}

// ffmpeg run the way the engine runs it (progress file, stderr kept), minus the engine: the
// engine's final arguments with this run's own progress file and output.
struct DirectRun {
    double wall;
    std::uintmax_t size;
    double cpu;
};
vidmora::Result<DirectRun> runDirect(std::vector<std::string> args, const std::string& dir) {
    auto progress = vidmora::TempFile::create(dir, "direct-progress-");
    if (!progress) return vidmora::fail(progress.error());
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-progress") args[i + 1] = progress->path();
    }
    args.back() = dir + "/direct.mp4";
    auto start = Clock::now();
    const double cpuAtStart = cpuSeconds();
    auto child = vidmora::ChildProcess::start({
        .program = conv::FFmpegPath(),
        .args = args,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
        .stderrTailBytes = conv::kErrorTailBytes,
    });
    if (!child) return vidmora::fail(child.error());
    auto status = child->wait();
    double wall = secondsSince(start);
    if (!status) return vidmora::fail(status.error().message() + conv::ffmpegErrorTail(child->stderrText()));
    return DirectRun{wall, std::filesystem::file_size(args.back()), cpuSeconds() - cpuAtStart};
}

// The literal preset, as ffmpeg would run it with no adaptation.
std::vector<std::string> literalArgs(const std::string& input, const std::string& dir) {
    return conv::conversionArgs(input, dir + "/P", conv::DefaultPreset(), {}, dir + "/literal.mp4");
}

struct EngineRun {
    double wall;
    double cpu;
    double probe;
    double copyCheck;  // the fast path's look across the file; 0 when it does not copy
    double watcherCpu;
    int ticks;
    std::uint64_t progressBytes;  // read of the progress file
    std::uintmax_t size;
    std::vector<std::string> args;
    int reports;
};

// The overhead lines measure the engine around an encode, so the fast path is off there.
vidmora::Result<EngineRun> runEngine(const std::string& input, const std::string& dir,
                                     conv::StreamCopy copy = conv::StreamCopy::Never) {
    conv::RunStats stats;
    int reports = 0;
    auto start = Clock::now();
    const double cpuAtStart = cpuSeconds();
    auto out = conv::convertToMP4({}, input, conv::OutputNames{dir, "engine"}, conv::DefaultPreset(),
                                  [&](double) { ++reports; }, {.streamCopy = copy, .stats = &stats});
    double wall = secondsSince(start);
    if (!out) return vidmora::fail(out.error());
    return EngineRun{wall,
                     cpuSeconds() - cpuAtStart,
                     std::chrono::duration<double>(stats.probeTime).count(),
                     std::chrono::duration<double>(stats.copyCheckTime).count(),
                     std::chrono::duration<double>(stats.watcher.cpuTime).count(),
                     stats.watcher.ticks,
                     stats.watcher.bytesRead,
                     std::filesystem::file_size(out->videoPath),
                     stats.ffmpegArgs,
                     reports};
}

vidmora::Result<void> runFFmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-nostdin", "-v", "error"});
    auto run = vidmora::runChild(
        {.program = conv::FFmpegPath(), .args = std::move(args), .stderrMode = vidmora::ErrorOutputMode::Capture});
    if (!run.status) return vidmora::fail(run.status.error().message() + ": " + run.stderrText);
    return vidmora::ok();
}

// A film that already is what the target is: 1080p30 H.264 within level 4.0 (x264 picks the
// level; the VBV keeps the rate within it) and AAC-LC 48 kHz stereo, in MKV. Ten seconds are
// encoded and repeated by copying, so making it costs seconds, not the encode it is measured
// against.
vidmora::Result<void> makeFittingFilm(const std::string& out, const std::string& dir, int minutes) {
    const std::string piece = dir + "/piece1080p.mkv";
    auto made = runFFmpeg({"-f",       "lavfi",     "-i",       "testsrc2=size=1920x1080:rate=30:duration=10",
                           "-f",       "lavfi",     "-i",       "sine=frequency=440:sample_rate=48000:duration=10",
                           "-ac",      "2",         "-c:v",     "libx264",
                           "-preset",  "ultrafast", "-maxrate", "12M",
                           "-bufsize", "20M",       "-g",       "60",
                           "-c:a",     "aac",       "-y",       piece});
    if (!made) return made;
    return runFFmpeg(
        {"-stream_loop", std::to_string(minutes * 6 - 1), "-i", piece, "-map", "0", "-c", "copy", "-y", out});
}

// A queue with the real engine, its worker on a thread of its own, and a wait for it to go idle.
class BenchQueue {
public:
    BenchQueue() {
        vidmora::app::QueueHooks hooks;
        hooks.engine = [this](
                           std::stop_token cancel, const vidmora::app::ConversionJob& job,
                           const std::function<void(double)>& onProgress) -> vidmora::Result<vidmora::app::Converted> {
            conv::RunStats stats;
            auto out = conv::convertToMP4(cancel, job.input, job.names, conv::DefaultPreset(), onProgress,
                                          {.streamCopy = conv::StreamCopy::Never, .stats = &stats});
            {
                std::lock_guard lock(mutex_);
                args_ = stats.ffmpegArgs;
            }
            if (!out) return std::unexpected(out.error());
            return vidmora::app::Converted{*out, false};
        };
        hooks.startThread = [this](std::function<void()> task) { worker_ = std::jthread(std::move(task)); };
        hooks.progressed = [this](const vidmora::app::ConversionItem&, double) {
            std::lock_guard lock(mutex_);
            ++reports_;
            changed_.notify_all();
        };
        hooks.ended = [this](const vidmora::app::ConversionItem&) {
            std::lock_guard lock(mutex_);
            endedAt_ = Clock::now();
        };
        hooks.idle = [this](const vidmora::app::QueueSummary&) {
            std::lock_guard lock(mutex_);
            idle_ = true;
            changed_.notify_all();
        };
        queue_ = std::make_unique<vidmora::app::ConversionQueue>(std::move(hooks));
    }
    ~BenchQueue() {
        queue_->cancelAll();
        if (worker_.joinable()) worker_.join();
    }

    std::int64_t add(const std::string& input, const std::string& dir) {
        {
            std::lock_guard lock(mutex_);
            idle_ = false;
            reports_ = 0;
        }
        return queue_->enqueue({vidmora::app::ConversionJob{input, dir, "queued", false}}).front();
    }
    void waitIdle() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return idle_; });
        lock.unlock();
        worker_.join();
    }
    void waitReports(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reports_ >= n; });
    }
    vidmora::app::ConversionQueue& queue() { return *queue_; }
    Clock::time_point endedAt() {
        std::lock_guard lock(mutex_);
        return endedAt_;
    }
    std::vector<std::string> args() {
        std::lock_guard lock(mutex_);
        return args_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool idle_ = false;
    int reports_ = 0;
    Clock::time_point endedAt_;
    std::vector<std::string> args_;
    std::jthread worker_;
    std::unique_ptr<vidmora::app::ConversionQueue> queue_;
};

// ffmpeg children of this process still alive (a reaped one is gone from /proc).
int ffmpegChildren() {
    int n = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::FILE* f = std::fopen((entry.path() / "stat").c_str(), "r");
        if (!f) continue;
        char buf[512] = {};
        const size_t got = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        std::string stat(buf, got);
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        std::string rest = stat.substr(close + 2);  // "S ppid ..."
        const size_t space = rest.find(' ');
        const std::string ppid = rest.substr(space + 1, rest.find(' ', space + 1) - space - 1);
        if (comm == "ffmpeg" && ppid == self) ++n;
    }
    return n;
}

std::string joined(const std::vector<std::string>& args) {
    std::string j;
    for (const auto& a : args) j += (j.empty() ? "" : " ") + a;
    return j;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 1, fitMinutes = 10;
    bool keep = false, with4k = true, withFit = true, withQueue = true, withEngine = true, copyOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--keep") {
            keep = true;
        } else if (a == "--skip-4k") {
            with4k = false;
        } else if (a == "--fit-minutes" && i + 1 < argc) {
            fitMinutes = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--skip-fit") {
            withFit = false;
        } else if (a == "--skip-queue") {
            withQueue = false;
        } else if (a == "--skip-engine") {
            withEngine = false;
        } else if (a == "--copy-only") {
            copyOnly = true;
        } else {
            fmt::print(stderr,
                       "usage: convert_bench [--runs N] [--skip-4k] [--fit-minutes M] [--skip-fit] [--skip-queue] "
                       "[--skip-engine] [--copy-only] [--keep]\n");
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
    auto failed = [&](std::string_view what, const vidmora::Error& e) {
        fmt::print(stderr, "{}: {}\n", what, e.message());
        cleanup();
        return 1;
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
    fmt::print("ffmpeg: {}\n", conv::FFmpegPath());
    // --copy-only: the fast path's lines alone, without an encode (the full one of the film
    // takes about half an hour on two cores).
    if (copyOnly) withEngine = withQueue = with4k = false;
    if (withEngine || withQueue) {
        fmt::print("generating 20 s 1280x720 clip...\n");
        std::fflush(stdout);
        if (auto made = makeClip(clip, "1280x720", 20); !made) return failed("clip", made.error());
    }

    std::vector<double> engineWalls, directWalls, literalWalls, probes, watcherCpus, engineCpus, directCpus, wallRatios;
    std::string adaptedArgs;
    std::vector<std::string> lastArgs;
    for (int r = 0; r < runs && withEngine; ++r) {
        // Alternate the order so neither side always runs on a warmer machine; the direct run
        // reuses the arguments of the engine's previous run when it goes first.
        const bool engineLast = r % 2 == 1;
        vidmora::Result<DirectRun> literal = DirectRun{}, direct = DirectRun{};
        if (engineLast) {
            literal = runDirect(literalArgs(clip, dir), dir);
            direct = runDirect(lastArgs, dir);
        }
        auto engine = runEngine(clip, dir);
        if (!engine) return failed("engine", engine.error());
        lastArgs = engine->args;
        if (!engineLast) {
            direct = runDirect(lastArgs, dir);
            literal = runDirect(literalArgs(clip, dir), dir);
        }
        if (!direct) return failed("ffmpeg", direct.error());
        if (!literal) return failed("ffmpeg, literal preset", literal.error());
        adaptedArgs = joined(engine->args);
        engineWalls.push_back(engine->wall);
        directWalls.push_back(direct->wall);
        literalWalls.push_back(literal->wall);
        probes.push_back(engine->probe);
        watcherCpus.push_back(engine->watcherCpu);
        engineCpus.push_back(engine->cpu);
        directCpus.push_back(direct->cpu);
        wallRatios.push_back(engine->wall / direct->wall);
        fmt::print(
            "run {}: engine {:.3f} s (probe {:.3f} s), ffmpeg same arguments {:.3f} s, ratio {:.4f}; "
            "CPU {:.2f} s against {:.2f} s; literal preset {:.3f} s; watcher CPU {:.2f} ms over {} ticks, "
            "{} bytes of progress read\n",
            r + 1, engine->wall, engine->probe, direct->wall, engine->wall / direct->wall, engine->cpu, direct->cpu,
            literal->wall, engine->watcherCpu * 1e3, engine->ticks, engine->progressBytes);
        std::fflush(stdout);
    }

    if (withEngine) {
        double e = median(engineWalls), d = median(directWalls), l = median(literalWalls);
        double overhead = (e / d - 1) * 100;
        fmt::print("\nffmpeg arguments: {}\n", adaptedArgs);
        fmt::print("engine wall   {:.3f} s (median of {})\n", e, runs);
        fmt::print("ffmpeg wall   {:.3f} s, same final arguments\n", d);
        fmt::print("ratio         {:.4f} ({:+.2f} %, goal within 2 %: {})\n", e / d, overhead,
                   overhead <= 2 ? "met" : "not met");
        fmt::print("run ratios    median {:.4f}, min {:.4f}, max {:.4f} (engine wall / ffmpeg wall of the same run)\n",
                   median(wallRatios), *std::min_element(wallRatios.begin(), wallRatios.end()),
                   *std::max_element(wallRatios.begin(), wallRatios.end()));
        const double ec = median(engineCpus), dc = median(directCpus);
        fmt::print(
            "CPU           engine {:.2f} s, ffmpeg {:.2f} s, ratio {:.4f} (medians; the engine's probe and watcher "
            "included)\n",
            ec, dc, ec / dc);
        fmt::print("probe         {:.3f} s (median, inside the engine wall)\n", median(probes));
        fmt::print("adaptation    {:.3f} s with the adapted arguments against {:.3f} s literal preset (ratio {:.4f})\n",
                   d, l, d / l);
        fmt::print("watcher CPU   {:.2f} ms (median)\n", median(watcherCpus) * 1e3);
    }

    if (withQueue) {
        // Progress files in the bench's own folder, so a leftover is found and no one else's is.
        ::setenv("TMPDIR", dir.c_str(), 1);
        std::vector<double> queueWalls, bareWalls, ratios, queueCpus, bareCpus, ownCpus;
        for (int r = 0; r < runs; ++r) {
            const bool queueLast = r % 2 == 1;
            vidmora::Result<DirectRun> bare = DirectRun{};
            if (queueLast) bare = runDirect(lastArgs, dir);
            BenchQueue q;
            const auto start = Clock::now();
            const double cpuAtStart = cpuSeconds();
            const double ownAtStart = ownCpuSeconds();
            q.add(clip, dir);
            q.waitIdle();
            const double wall = secondsSince(start);
            queueCpus.push_back(cpuSeconds() - cpuAtStart);
            ownCpus.push_back(ownCpuSeconds() - ownAtStart);
            lastArgs = q.args();
            if (!queueLast) bare = runDirect(lastArgs, dir);
            if (!bare) return failed("ffmpeg beside the queue", bare.error());
            queueWalls.push_back(wall);
            bareWalls.push_back(bare->wall);
            bareCpus.push_back(bare->cpu);
            ratios.push_back(wall / bare->wall);
            fmt::print(
                "queue run {}: through the queue {:.3f} s, bare ffmpeg {:.3f} s, ratio {:.4f}; CPU {:.2f} s against "
                "{:.2f} s; this process {:.1f} ms\n",
                r + 1, wall, bare->wall, wall / bare->wall, queueCpus.back(), bare->cpu, ownCpus.back() * 1e3);
            std::fflush(stdout);
        }
        const double qr = median(queueWalls) / median(bareWalls);
        fmt::print("queue         {:.3f} s against bare ffmpeg {:.3f} s: ratio {:.4f} (goal at most 1.02: {})\n",
                   median(queueWalls), median(bareWalls), qr, qr <= 1.02 ? "met" : "not met");
        fmt::print("queue CPU     {:.2f} s against {:.2f} s: ratio {:.4f} (medians; the probe and watcher included)\n",
                   median(queueCpus), median(bareCpus), median(queueCpus) / median(bareCpus));
        fmt::print(
            "queue's own   {:.1f} ms CPU in this process (median: queue, worker, hooks and the progress watcher; "
            "ffprobe and ffmpeg are children)\n",
            median(ownCpus) * 1e3);

        // Cancel once ffmpeg is well under way (a few progress reports in).
        std::filesystem::remove(dir + "/queued.mp4");
        BenchQueue q;
        const auto id = q.add(clip, dir);
        q.waitReports(3);
        const auto cancelledAt = Clock::now();
        (void)q.queue().cancel(id);
        q.waitIdle();
        const double toEnd = std::chrono::duration<double>(q.endedAt() - cancelledAt).count();
        bool partial = std::filesystem::exists(dir + "/queued.mp4");
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            partial =
                partial || name.find("queued") != std::string::npos || name.starts_with(conv::kProgressFilePrefix);
        }
        fmt::print(
            "cancel        {:.3f} s from Cancel to ffmpeg reaped and files removed (goal under 1 s: {}); "
            "ffmpeg children left {}, partial files {}\n",
            toEnd, toEnd < 1 ? "met" : "not met", ffmpegChildren(), partial ? "LEFT" : "none");
    }

    if (with4k) {
        const std::string clip4k = dir + "/clip2160p.mkv";
        fmt::print("\ngenerating 3 s 3840x2160 clip...\n");
        std::fflush(stdout);
        if (auto made = makeClip(clip4k, "3840x2160", 3); !made) return failed("4K clip", made.error());
        auto engine = runEngine(clip4k, dir);
        if (!engine) return failed("engine, 4K", engine.error());
        auto literal = runDirect(literalArgs(clip4k, dir), dir);
        if (!literal) return failed("ffmpeg, 4K literal preset", literal.error());
        fmt::print(
            "4K source     engine {:.3f} s, {:.2f} MB (1080p30, fits level 4.0); plain ffmpeg literal preset {:.3f} s, "
            "{:.2f} MB (2160p labelled 4.0); time ratio {:.3f}, size ratio {:.3f}\n",
            engine->wall, engine->size / 1e6, literal->wall, literal->size / 1e6, engine->wall / literal->wall,
            static_cast<double>(engine->size) / static_cast<double>(literal->size));
    }
    if (withFit) {
        const std::string film = dir + "/film1080p.mkv";
        fmt::print("\ngenerating {} min 1920x1080 H.264/AAC film that fits the target...\n", fitMinutes);
        std::fflush(stdout);
        if (auto made = makeFittingFilm(film, dir, fitMinutes); !made) return failed("1080p film", made.error());
        auto copied = runEngine(film, dir, conv::StreamCopy::Allowed);
        if (!copied) return failed("engine, fast path", copied.error());
        const bool wasCopied = std::find(copied->args.begin(), copied->args.end(), "copy") != copied->args.end();
        fmt::print("copied        {:.3f} s, {:.1f} MB, {} progress reports{}\n", copied->wall, copied->size / 1e6,
                   copied->reports, wasCopied ? "" : " (NOT copied: see the log)");
        fmt::print(
            "fast-path checks {:.3f} s beside the probe's {:.3f} s (key frames sampled across the film; goal "
            "under 0.5 s: {})\n",
            copied->copyCheck, copied->probe, copied->copyCheck < 0.5 ? "met" : "not met");
        std::fflush(stdout);
        if (copyOnly) {
            if (keep) fmt::print("files kept in {}\n", dir);
            cleanup();
            return 0;
        }
        auto encoded = runEngine(film, dir, conv::StreamCopy::Never);
        if (!encoded) return failed("engine, full encode", encoded.error());
        const double speedup = encoded->wall / copied->wall;
        fmt::print("full encode   {:.3f} s, {:.1f} MB\n", encoded->wall, encoded->size / 1e6);
        fmt::print(
            "speed-up      {:.1f}x: the fast path against the full encode ({} min film; goal at least 50x: {})\n",
            speedup, fitMinutes, speedup >= 50 ? "met" : "not met");
    }
    if (keep) fmt::print("files kept in {}\n", dir);
    cleanup();
    return 0;
}
