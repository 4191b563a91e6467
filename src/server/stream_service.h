#pragma once
// The process's stream pieces: the cache and the runs that make what it lacks. The endpoints
// ask here with a file already found inside the media folder and its index; every piece is
// named by the file's version, so a replaced file never gets the old one's bytes.
#include "converter/probe.h"
#include "server/stream_cache.h"
#include "server/stream_plan.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vidmora::server {

inline constexpr int kStreamRetryAfterSeconds = 1;

// A few at a time: one per core, at least one, at most four.
int defaultStreamRuns();

struct StreamSettings {
    std::string cacheDir;  // "" for streamCacheDir()
    std::uint64_t maxBytes = kStreamCacheBytes;
    int runs = defaultStreamRuns();
    std::size_t maxWaiting = 64;
    std::chrono::milliseconds timeLimit{20'000};
    std::string ffmpeg;  // "" for FFmpegPath()
    std::size_t lookAhead = 2;
    // ffmpeg processes kept started ahead, two per plan in use (spare_runs.h); 0 for none.
    std::size_t spares = 8;
};

// One version of a video and what its index says of it.
struct StreamVideo {
    std::string path;  // absolute
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::shared_ptr<const converter::SourceInfo> source;
    std::shared_ptr<const CutList> cuts;
};

// Who asks, and how to tell that they left.
struct Asker {
    std::string client;
    std::function<bool()> gone;
};

struct StreamAnswer {
    enum class Kind {
        Ready,    // piece
        Busy,     // too many runs waiting
        Gone,     // the asker left first
        Changed,  // the file changed while the piece was made
        Failed,   // message
    };
    Kind kind = Kind::Failed;
    CachedPiece piece;
    std::string message;
};

// Segment n of the plan (n < cuts->size()); the next segments are made ahead.
StreamAnswer streamSegment(const StreamVideo& video, const StreamPlan& plan, std::size_t n, const Asker& asker);
// The plan's init section, the same for all its segments.
StreamAnswer streamInit(const StreamVideo& video, const StreamPlan& plan, const Asker& asker);
// A text subtitle stream of the video (or, with stream < 0, the file itself: a .srt) as WebVTT.
StreamAnswer streamSubtitles(const StreamVideo& video, const converter::SubtitleStream& stream, const Asker& asker);

// Replaces the process's settings; the next request starts with them (a fresh cache object
// over the folder, fresh runners). Runs still going finish for their askers.
void useStreamSettings(StreamSettings settings);

// For tests: what the current runners have done.
struct StreamRunCounts {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::uint64_t started = 0;
    std::size_t mostRunning = 0;
    std::size_t spares = 0;  // ffmpeg processes started ahead, waiting
};
StreamRunCounts streamRunCounts();

}  // namespace vidmora::server
