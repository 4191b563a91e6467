#pragma once
// Turns ffmpeg's "-progress" file into percentages while a conversion runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vidmora::converter {

using ProgressCallback = std::function<void(double percent)>;

// How often ffmpeg rewrites its progress file (its -stats_period) and how often the watcher
// reads it: reading faster only finds the same text again, slower lets the bar lag.
inline constexpr std::chrono::milliseconds kProgressPeriod{500};

// The value of the last "out_time_ms=<digits>" in text, -1 when there is none; a value past
// the 64-bit range gives the largest one.
std::int64_t parseProgressOutTimeMs(std::string_view text);

struct ProgressReport {
    std::int64_t outTimeMicros;
    double percent;
};

// One tick's decision: what to report for the file's current text, or nothing when there is
// no position yet or the percentage equals `lastReported`. Capped at 100.
std::optional<ProgressReport> progressToReport(std::string_view fileText, double durationMicros, double lastReported);

// A probed duration that is zero, negative or not a number would make every position look
// like 100 % or worse; one second stands in for it.
double usableDurationSeconds(double probed);

struct WatcherStats {
    std::chrono::nanoseconds cpuTime{0};  // the watcher thread's own CPU time
    int ticks = 0;
};

// Reads progressPath every `period` (first tick one period after the start) and reports each
// new percentage, until `stop` or `cancel` is requested. Runs on the calling thread.
WatcherStats watchProgress(std::stop_token cancel, std::stop_token stop, const std::string& progressPath,
                           double durationMicros, const ProgressCallback& onProgress,
                           std::chrono::milliseconds period = kProgressPeriod);

}  // namespace vidmora::converter
