// vidmora-convert: runs the conversion engine on files from the command line.
//
//   vidmora-convert [--hardware] [--reencode] [--output DIR] FILE...
//
// --hardware uses the machine's video hardware (macOS: VideoToolbox; Linux: the encoder
// found by probing, else libx264). --reencode encodes even a video that could be copied.
// Results go to standard output, engine log lines to standard error. On a terminal a
// progress bar is drawn (log lines are relayed above it); otherwise each new percentage is
// printed as a line of its own. The bar shows ffmpeg's speed and the time left once a run has
// gone on long enough to judge its pace.
#include "base/file_io.h"
#include "base/log.h"
#include "base/version.h"
#include "converter/conversion.h"
#include "converter/file_names.h"
#include "converter/hardware_encoder.h"
#include "converter/output_names.h"
#include "converter/preset.h"
#include "converter/probe.h"
#include "converter/time_left.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace conv = vidmora::converter;
// What goes to the terminal is best effort: a closed output has nowhere to be reported.
using vidmora::writeAll;

namespace {

std::string elapsedText(std::chrono::steady_clock::duration d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// The bar on a terminal, or plain percentage lines elsewhere. Log lines that arrive while
// the bar is shown are written above it, so the two never share a line.
class ProgressDisplay {
public:
    explicit ProgressDisplay(bool terminal) : terminal_(terminal) {}

    // sourceSeconds: the source's duration, 0 when unknown (no speed is shown then).
    void begin(std::string label, double sourceSeconds) {
        std::lock_guard lock(mutex_);
        label_ = std::move(label);
        sourceSeconds_ = sourceSeconds;
        percent_ = 0;
        lastPrinted_.reset();
        started_ = std::chrono::steady_clock::now();
        active_ = true;
        if (terminal_) {
            draw();
            ticker_ = std::jthread([this](std::stop_token stop) { tickEverySecond(stop); });
        }
    }

    void update(double percent) {
        std::lock_guard lock(mutex_);
        percent_ = percent;
        percentElapsed_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        if (terminal_) {
            draw();
        } else if (!lastPrinted_ || *lastPrinted_ != percent) {
            lastPrinted_ = percent;
            writeAll(STDOUT_FILENO, fmt::format("{:.2f}%\n", percent));
        }
    }

    void end() {
        if (ticker_.joinable()) {
            ticker_.request_stop();
            ticker_.join();
        }
        std::lock_guard lock(mutex_);
        if (terminal_ && active_) writeAll(STDOUT_FILENO, "\r\033[K");
        active_ = false;
    }

    void logLine(std::string_view line) {
        std::lock_guard lock(mutex_);
        if (terminal_ && active_) writeAll(STDOUT_FILENO, "\r\033[K");
        writeAll(STDERR_FILENO, line);
        if (terminal_ && active_) draw();
    }

private:
    void draw() {
        constexpr int width = 30;
        int filled = static_cast<int>(percent_ / 100.0 * width);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(width - filled), '-');
        const auto elapsed = std::chrono::steady_clock::now() - started_;
        writeAll(STDOUT_FILENO, fmt::format("\r\033[K[{}] {:6.2f}%  {}{}  {}", bar, percent_, elapsedText(elapsed),
                                            pace(elapsed), label_));
    }

    // "  2.3× real time, about 4 min left", counted down between percentages.
    std::string pace(std::chrono::steady_clock::duration elapsed) const {
        auto left = conv::remainingSeconds(percentElapsed_, percent_);
        if (!left) return "";
        const double now = std::chrono::duration<double>(elapsed).count();
        std::string text = "  ";
        if (double speed = conv::realTimeFactor(percentElapsed_, percent_, sourceSeconds_); speed > 0)
            text += conv::realTimeText(speed) + ", ";
        return text + conv::timeLeftText(std::max(0.0, *left - (now - percentElapsed_)));
    }

    void tickEverySecond(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            tickCv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
            if (!stop.stop_requested() && active_) draw();
        }
    }

    const bool terminal_;
    std::mutex mutex_;
    std::condition_variable_any tickCv_;
    std::string label_;
    double percent_ = 0;
    double percentElapsed_ = 0;  // the run's seconds at the last percentage
    double sourceSeconds_ = 0;
    std::optional<double> lastPrinted_;
    std::chrono::steady_clock::time_point started_;
    bool active_ = false;
    std::jthread ticker_;
};

// On a terminal the logger writes into a pipe and this thread hands each line to the display.
class LogRelay {
public:
    explicit LogRelay(ProgressDisplay& display) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        readFd_ = fds[0];
        writeFd_ = fds[1];
        vidmora::setLogFileDescriptor(writeFd_);
        thread_ = std::thread([this, &display] { relay(display); });
    }
    ~LogRelay() {
        if (writeFd_ < 0) return;
        vidmora::setLogFileDescriptor(STDERR_FILENO);
        ::close(writeFd_);
        thread_.join();
        ::close(readFd_);
    }
    LogRelay(const LogRelay&) = delete;
    LogRelay& operator=(const LogRelay&) = delete;

private:
    void relay(ProgressDisplay& display) {
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(readFd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                display.logLine(std::string_view(pending).substr(0, nl + 1));
                pending.erase(0, nl + 1);
            }
        }
        if (!pending.empty()) display.logLine(pending + "\n");
    }

    int readFd_ = -1;
    int writeFd_ = -1;
    std::thread thread_;
};

struct Options {
    bool hardware = false;
    bool reencode = false;
    std::string outputDir;
    std::vector<std::string> files;
};

constexpr std::string_view kUsage = "usage: vidmora-convert [--hardware] [--reencode] [--output DIR] FILE...\n";

#ifdef __APPLE__
constexpr std::string_view kHardwareHelp =
    "  --hardware    encode with VideoToolbox, which falls back to its software encoder\n";
#else
constexpr std::string_view kHardwareHelp =
    "  --hardware    encode on the video hardware (VA-API, NVENC or Quick Sync, whichever\n"
    "                works here); without such hardware the software encoder (libx264) is used\n";
#endif

std::string helpText() {
    return fmt::format(
        "{}\nConverts each FILE to an MP4 for iPad (H.264 High 4.0, AAC-LC stereo 48 kHz) and writes its\n"
        "first subtitle stream beside it as WebVTT.\n\n"
        "{}"
        "  --reencode    encode the video even when it already is H.264 the device plays, which\n"
        "                is otherwise copied as it is (much faster, and without loss)\n"
        "  --output DIR  write the results into DIR (created if missing) instead of beside each FILE\n",
        kUsage, kHardwareHelp);
}

std::optional<Options> parseOptions(int argc, char** argv) {
    Options opts;
    bool onlyFiles = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (onlyFiles || arg.empty() || arg.front() != '-' || arg == "-") {
            opts.files.emplace_back(arg);
        } else if (arg == "--") {
            onlyFiles = true;
        } else if (arg == "--hardware") {
            opts.hardware = true;
        } else if (arg == "--reencode") {
            opts.reencode = true;
        } else if (arg == "--output" && i + 1 < argc) {
            opts.outputDir = argv[++i];
        } else if (arg.starts_with("--output=")) {
            opts.outputDir = std::string(arg.substr(9));
        } else {
            return std::nullopt;
        }
    }
    if (opts.files.empty()) return std::nullopt;
    return opts;
}

}  // namespace

int main(int argc, char** argv) {
    if (vidmora::printVersionIfAsked("vidmora-convert", argc, argv)) return 0;
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        writeAll(STDOUT_FILENO, helpText());
        return 0;
    }
    auto opts = parseOptions(argc, argv);
    if (!opts) {
        writeAll(STDERR_FILENO, kUsage);
        return 2;
    }

    // Ctrl-C and SIGTERM stop the run (which kills ffmpeg and removes the progress file)
    // instead of ending the process under it. Blocked before any thread starts so only the
    // signal thread receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::stop_source interrupt;
    std::thread([stopSignals, interrupt]() mutable {
        int sig = 0;
        while (sigwait(&stopSignals, &sig) == 0) interrupt.request_stop();
    }).detach();

    if (!opts->outputDir.empty()) {
        if (auto made = conv::EnsureOutputDir(opts->outputDir); !made) {
            writeAll(STDERR_FILENO, fmt::format("vidmora-convert: {}\n", made.error().message()));
            return 1;
        }
    }

    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    ProgressDisplay display(terminal);
    std::optional<LogRelay> relay;
    if (terminal) relay.emplace(display);

    // Ctrl-C during the hardware probes ends them at once, as it ends a conversion.
    auto chosen = opts->hardware ? conv::HardwarePreset(interrupt.get_token()) : conv::DefaultPreset();
    if (!chosen) {
        writeAll(STDERR_FILENO, "vidmora-convert: interrupted\n");
        return 130;
    }
    const conv::Preset preset = std::move(*chosen);
    const conv::ConvertOptions convertOptions{.streamCopy =
                                                  opts->reencode ? conv::StreamCopy::Never : conv::StreamCopy::Allowed};
    int failed = 0;
    // The names this run handed out count as taken, even where their file has gone since.
    std::vector<conv::OutputNames> handedOut;
    auto reserved = [&handedOut](const conv::OutputNames& candidate) {
        return std::ranges::any_of(handedOut, [&](const conv::OutputNames& n) {
            return n.dir == candidate.dir && n.stem() == candidate.stem();
        });
    };
    for (const auto& file : opts->files) {
        if (interrupt.stop_requested()) break;
        // The speed needs the source's duration; only the bar shows it.
        double sourceSeconds = 0;
        if (terminal) {
            if (auto info = conv::probeSource(file); info && info->durationSeconds)
                sourceSeconds = *info->durationSeconds;
        }
        display.begin(conv::lastElement(file), sourceSeconds);
        auto names = conv::chooseOutputNames(file, opts->outputDir, {}, reserved);
        auto result = names ? conv::convertToMP4(
                                  interrupt.get_token(), file, *names, preset,
                                  [&display](double percent) { display.update(percent); }, convertOptions)
                            : std::unexpected(names.error());
        display.end();
        if (result)
            handedOut.push_back({conv::dirName(result->videoPath), conv::baseWithoutExtension(result->videoPath)});
        if (!result) {
            ++failed;
            display.logLine(fmt::format("vidmora-convert: {}: {}\n", file, result.error().message()));
            continue;
        }
        std::string lines = fmt::format("video: {}\n", result->videoPath);
        if (!result->vttPath.empty()) lines += fmt::format("subtitles: {}\n", result->vttPath);
        writeAll(STDOUT_FILENO, lines);
    }
    relay.reset();

    if (interrupt.stop_requested()) {
        writeAll(STDERR_FILENO, "vidmora-convert: interrupted\n");
        return 130;
    }
    return failed > 0 ? 1 : 0;
}
