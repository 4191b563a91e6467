/*
 * Follows ffmpeg's progress file during a conversion and hands percentages to a callback.
 * watchProgress sleeps on a condition variable between ticks. On a tick, readNewProgress reads the
 * bytes added since the last one, takeText picks the last complete position out of them, and
 * progressToReport decides whether that gives a new percentage. What was read lives in a
 * ProgressFileState local to the watching thread, so only the `ended` flag, which the stop
 * callbacks set from other threads, needs the mutex.
 */
#include "converter/watcher.h"

#include "base/unique_fd.h"
#include "converter/log_tag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace vidmora::converter {

namespace {

// The value counts microseconds in spite of the key's name, so it is compared with a duration in
// microseconds.
constexpr std::string_view kOutTimeKey = "out_time_ms=";

// No line of ffmpeg's is this long; of a longer one only the end can still hold the key and
// its digits.
constexpr std::size_t kMaxPartialLine = 4096;
// The key's 12 characters and the 19 digits of the largest 64-bit value make 31.
constexpr std::size_t kKeptOfALongLine = 32;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The whole lines of what has been read are searched; the text after the last line feed
// waits for the rest of its line.
void takeText(ProgressFileState& state, std::string_view text) {
    state.partialLine.append(text);
    const size_t lastFeed = state.partialLine.rfind('\n');
    if (lastFeed != std::string::npos) {
        std::int64_t value = parseProgressOutTimeMs(std::string_view(state.partialLine).substr(0, lastFeed + 1));
        // A batch of lines without a number for the key gives -1, and the position read earlier
        // then stands.
        if (value >= 0) state.outTime = value;
        state.partialLine.erase(0, lastFeed + 1);
    }
    if (state.partialLine.size() > kMaxPartialLine)
        state.partialLine.erase(0, state.partialLine.size() - kKeptOfALongLine);
}

std::chrono::nanoseconds threadCpuTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

// The last match is found by searching backwards: only it counts.
std::int64_t parseProgressOutTimeMs(std::string_view text) {
    size_t end = text.size();
    while (end >= kOutTimeKey.size()) {
        // The second argument is the last place a match may start, so that it finishes at or
        // before `end`.
        size_t at = text.rfind(kOutTimeKey, end - kOutTimeKey.size());
        if (at == std::string_view::npos) return -1;
        size_t digits = at + kOutTimeKey.size();
        if (digits < text.size() && isDigit(text[digits])) {
            std::int64_t value = 0;
            constexpr auto maxValue = std::numeric_limits<std::int64_t>::max();
            for (size_t i = digits; i < text.size() && isDigit(text[i]); ++i) {
                int d = text[i] - '0';
                // Tested before multiplying, because signed overflow would be undefined behaviour.
                if (value > (maxValue - d) / 10) {
                    value = maxValue;
                    break;
                }
                value = value * 10 + d;
            }
            return value;
        }
        if (at == 0) return -1;
        // A key without digits after it does not count; one character less makes the next search
        // start before this match.
        end = at + kOutTimeKey.size() - 1;
    }
    return -1;
}

void readNewProgress(const std::string& path, ProgressFileState& state) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang the watcher; the S_ISREG
    // test then turns it away.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Another device or inode means a replaced file, a size below the offset a truncated one.
    // outTime is kept until the new content supplies a value.
    if (st.st_dev != state.device || st.st_ino != state.inode ||
        static_cast<std::uint64_t>(st.st_size) < state.offset) {
        state.device = st.st_dev;
        state.inode = st.st_ino;
        state.offset = 0;
        state.partialLine.clear();
    }
    std::array<char, 16384> buffer;
    for (;;) {
        ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(state.offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        state.offset += static_cast<std::uint64_t>(n);
        state.bytesRead += static_cast<std::uint64_t>(n);
        takeText(state, std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
}

std::optional<ProgressReport> progressToReport(std::int64_t outTimeMicros, double durationMicros, double lastReported) {
    if (outTimeMicros < 0) return std::nullopt;
    double percent = static_cast<double>(outTimeMicros) / durationMicros * 100.0;
    if (percent > 100) percent = 100;
    // Exact comparison is enough: an unchanged position gives the same double, and positions past
    // the end all give 100.
    if (percent == lastReported) return std::nullopt;
    return ProgressReport{outTimeMicros, percent};
}

double usableDurationSeconds(double probed) { return probed > 0 ? probed : 1.0; }

WatcherStats watchProgress(std::stop_token cancel, std::stop_token stop, const std::string& progressPath,
                           double durationMicros, const ProgressCallback& onProgress,
                           std::chrono::milliseconds period) {
    WatcherStats stats;
    const auto cpuAtStart = threadCpuTime();
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    // The flag changes under the mutex so that the wakeup cannot fall between the waiter's check
    // and its sleep.
    auto endWatch = [&] {
        std::lock_guard lock(mutex);
        ended = true;
        cv.notify_all();
    };
    // Declared after the mutex, condition variable and flag, so the callbacks are unregistered
    // before those are destroyed. If a stop was already requested, endWatch runs right here, so
    // the mutex must not be held.
    std::stop_callback onStop(stop, endWatch);
    std::stop_callback onCancel(cancel, endWatch);

    ProgressFileState file;
    // Below every real percentage, so that a first 0 % is reported too.
    double lastReported = -1;
    auto nextTick = std::chrono::steady_clock::now() + period;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (cv.wait_until(lock, nextTick, [&] { return ended; })) break;
        }
        // A late tick is not made up for: the next one comes a full period after this one.
        nextTick += period;
        // With a 500 ms period, if the tick at 500 works until 1700, the one due at 1000 runs at
        // once and the next is set for 2200.
        auto now = std::chrono::steady_clock::now();
        if (nextTick <= now) nextTick = now + period;
        ++stats.ticks;

        if (!onProgress) continue;
        readNewProgress(progressPath, file);
        auto report = progressToReport(file.outTime, durationMicros, lastReported);
        if (!report) continue;
        engineLog("progress file out_time_ms={} -> {:.2f}%", report->outTimeMicros, report->percent);
        onProgress(report->percent);
        lastReported = report->percent;
    }
    stats.cpuTime = threadCpuTime() - cpuAtStart;
    stats.bytesRead = file.bytesRead;
    return stats;
}

}  // namespace vidmora::converter
