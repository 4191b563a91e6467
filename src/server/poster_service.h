#pragma once
// The process's posters: the cache, and at most two ffmpeg runs making the missing ones, the
// rest waiting in a bounded queue (two askers of one video share its run). The endpoint asks
// here with a video it has already found inside the media folder.
#include "base/unique_fd.h"
#include "server/poster.h"
#include "server/poster_cache.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vidmora::server {

// What a 503 asks a client to wait: a couple of stills' time.
inline constexpr int kPosterRetryAfterSeconds = 5;
// How long a request waits for its poster: one run's limit and a margin. Past it the asker
// is told to come back (503) while the run goes on and leaves the poster in the cache.
inline constexpr std::chrono::milliseconds kPosterWaitLimit = kPosterTimeLimit + std::chrono::seconds(5);

struct PosterSettings {
    std::string cacheDir;  // "" for posterCacheDir()
    PosterCacheLimits limits;
    int runs = 2;
    std::size_t maxWaiting = 64;
    std::chrono::milliseconds timeLimit = kPosterTimeLimit;
    std::chrono::milliseconds waitLimit = kPosterWaitLimit;
    PosterTools tools;
};

struct PosterAnswer {
    enum class Kind {
        Poster,     // file, size, modifiedUnix, etag
        NoPicture,  // message
        Busy,       // message: the queue is full, the poster is still being made, or the server stops
        Failed,     // message (logged)
    };
    Kind kind = Kind::Failed;
    std::shared_ptr<UniqueFd> file;
    std::int64_t size = 0;
    std::int64_t modifiedUnix = 0;
    std::string etag;
    std::string message;
};

// The poster of the regular file at `path` (absolute) whose status is size and mtime. Waits
// at most the wait limit for a run.
PosterAnswer posterFor(const PosterKey& key);

// What the cache already knows of the poster (Poster or NoPicture), making nothing; nullopt
// when it knows nothing.
std::optional<PosterAnswer> cachedPoster(const PosterKey& key);

// Replaces the process's poster settings; the next request starts with them (a fresh cache
// object over the folder, fresh runners). Runs still going finish for their askers.
void usePosterSettings(PosterSettings settings);

}  // namespace vidmora::server
