/*
 * Polls ffmpeg's progress file on the calling thread and passes new percentages to a callback.
 * Each tick reads the whole file, searches it from the end for the latest position and reports the
 * percentage when it differs from the last one reported. Stop and cancel requests may come from
 * other threads and cut the wait short through a shared flag, mutex and condition variable.
 */
#include "converter/watcher.h"

#include "base/file_io.h"
#include "converter/log_tag.h"

#include <time.h>

#include <condition_variable>
#include <limits>
#include <mutex>

namespace vidmora::converter {

namespace {

constexpr std::string_view kOutTimeKey = "out_time_ms=";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::chrono::nanoseconds threadCpuTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

// The file grows by a block every half second for the whole run, so the last match is found
// by searching backwards instead of matching a pattern over everything from the front.
std::int64_t parseProgressOutTimeMs(std::string_view text) {
    size_t end = text.size();
    // Keeps the subtraction below from wrapping when less text than the key is left.
    while (end >= kOutTimeKey.size()) {
        size_t at = text.rfind(kOutTimeKey, end - kOutTimeKey.size());
        if (at == std::string_view::npos) return -1;
        size_t digits = at + kOutTimeKey.size();
        // A key with no digit after it, as in "out_time_ms=N/A", is passed over and the search
        // goes on towards the front.
        if (digits < text.size() && isDigit(text[digits])) {
            std::int64_t value = 0;
            constexpr auto maxValue = std::numeric_limits<std::int64_t>::max();
            for (size_t i = digits; i < text.size() && isDigit(text[i]); ++i) {
                int d = text[i] - '0';
                if (value > (maxValue - d) / 10) {
                    value = maxValue;
                    break;
                }
                value = value * 10 + d;
            }
            return value;
        }
        if (at == 0) return -1;
        // Leaves out the last character of this match, so the next search can only find an earlier
        // one.
        end = at + kOutTimeKey.size() - 1;
    }
    return -1;
}

std::optional<ProgressReport> progressToReport(std::string_view fileText, double durationMicros, double lastReported) {
    std::int64_t value = parseProgressOutTimeMs(fileText);
    if (value < 0) return std::nullopt;
    // Despite its name, out_time_ms counts microseconds, like durationMicros: 30000000 of 60000000
    // gives 50 %.
    double percent = static_cast<double>(value) / durationMicros * 100.0;
    if (percent > 100) percent = 100;
    if (percent == lastReported) return std::nullopt;
    return ProgressReport{value, percent};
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
    auto endWatch = [&] {
        std::lock_guard lock(mutex);
        ended = true;
        cv.notify_all();
    };
    // If a request was already made, the callback runs right here and the loop ends before its
    // first tick. Declared after the mutex, flag and condition variable, the callbacks are
    // destroyed before them.
    std::stop_callback onStop(stop, endWatch);
    std::stop_callback onCancel(cancel, endWatch);

    double lastReported = -1;
    auto nextTick = std::chrono::steady_clock::now() + period;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            // True means ended, false that the tick is due. The lock is released before the file
            // is read, so a stop request need not wait for onProgress.
            if (cv.wait_until(lock, nextTick, [&] { return ended; })) break;
        }
        // A late tick is not made up for: the next one comes a full period after this one.
        nextTick += period;
        auto now = std::chrono::steady_clock::now();
        if (nextTick <= now) nextTick = now + period;
        ++stats.ticks;

        if (!onProgress) continue;
        // One that cannot be read (not written yet) counts as empty.
        std::string text = readWholeFile(progressPath).value_or(std::string());
        auto report = progressToReport(text, durationMicros, lastReported);
        if (!report) continue;
        engineLog("progress file out_time_ms={} -> {:.2f}%", report->outTimeMicros, report->percent);
        onProgress(report->percent);
        lastReported = report->percent;
    }
    stats.cpuTime = threadCpuTime() - cpuAtStart;
    return stats;
}

}  // namespace vidmora::converter
