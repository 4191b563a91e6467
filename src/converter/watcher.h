#pragma once
// Turns ffmpeg's "-progress" file into percentages while a conversion runs.
#include <sys/types.h>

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

// How far the watcher has read ffmpeg's progress file. ffmpeg only appends to it, so each
// tick reads the bytes added since the last one; the last line stays aside until ffmpeg ends
// it, so a value cut off mid-write is never taken.
struct ProgressFileState {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t offset = 0;     // bytes of this file read so far
    std::string partialLine;      // the read text after its last line feed
    std::int64_t outTime = -1;    // the last whole "out_time_ms" value read, -1 for none yet
    std::uint64_t bytesRead = 0;  // over all ticks, for the figures
};

// Reads what was appended to the file since the last call and updates state.outTime. A file
// that was replaced or truncated is read again from its start; one that cannot be opened (not
// written yet) adds nothing.
void readNewProgress(const std::string& path, ProgressFileState& state);

struct ProgressReport {
    std::int64_t outTimeMicros;
    double percent;
};

// One tick's decision: what to report for the last position read (-1: none yet), or nothing
// when there is no position yet or the percentage equals `lastReported`. Capped at 100.
std::optional<ProgressReport> progressToReport(std::int64_t outTimeMicros, double durationMicros, double lastReported);

// A probed duration that is zero, negative or not a number would make every position look
// like 100 % or worse; one second stands in for it.
double usableDurationSeconds(double probed);

struct WatcherStats {
    std::chrono::nanoseconds cpuTime{0};  // the watcher thread's own CPU time
    int ticks = 0;
    std::uint64_t bytesRead = 0;  // of the progress file, over the run
};

// Reads what was added to progressPath every `period` (first tick one period after the start)
// and reports each new percentage, until `stop` or `cancel` is requested. Runs on the calling thread.
WatcherStats watchProgress(std::stop_token cancel, std::stop_token stop, const std::string& progressPath,
                           double durationMicros, const ProgressCallback& onProgress,
                           std::chrono::milliseconds period = kProgressPeriod);

}  // namespace vidmora::converter
