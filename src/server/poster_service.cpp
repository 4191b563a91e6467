#include "server/poster_service.h"

#include "base/log.h"
#include "base/temp_file.h"
#include "server/run_queue.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <optional>
#include <utility>

namespace vidmora::server {

namespace {

struct PosterService {
    PosterSettings settings;
    std::unique_ptr<PosterCache> cache;
    // Last: its runners use the rest, and are joined before the rest goes.
    RunQueue<PosterAnswer> queue;

    PosterService(PosterSettings s, std::unique_ptr<PosterCache> c)
        : settings(std::move(s)),
          cache(std::move(c)),
          queue(settings.runs, settings.maxWaiting,
                PosterAnswer{.kind = PosterAnswer::Kind::Busy, .message = "the server is stopping"}, runFailed) {}

    // What a run that threw (no thread for a child's pipes, no memory) answers.
    static PosterAnswer runFailed(std::string why) {
        logf("[server] poster run failed: {}", why);
        return {.kind = PosterAnswer::Kind::Failed, .message = "poster: " + why};
    }
};

struct ServiceSlot {
    std::mutex mu;
    PosterSettings settings;
    std::shared_ptr<PosterService> service;
};

ServiceSlot& slot() {
    // Never destroyed: connection threads may still ask while the process exits.
    static auto* s = new ServiceSlot;
    return *s;
}

Result<std::shared_ptr<PosterService>> currentService() {
    ServiceSlot& s = slot();
    std::lock_guard lock(s.mu);
    if (s.service) return s.service;
    std::string dir = s.settings.cacheDir;
    if (dir.empty()) {
        auto found = posterCacheDir();
        if (!found) return fail(Error::wrap("poster cache: ", found.error()));
        dir = *found;
    }
    // Not kept when it fails, so a folder made usable later is picked up by the next request.
    auto cache = PosterCache::open(dir, s.settings.limits);
    if (!cache) return fail(Error::wrap("poster cache: ", cache.error()));
    try {
        s.service = std::make_shared<PosterService>(s.settings, std::move(*cache));
    } catch (const std::exception& e) {  // a runner thread that could not start
        return fail(Error(std::string("poster runners: ") + e.what()));
    }
    return s.service;
}

PosterAnswer failed(std::string message) { return {.kind = PosterAnswer::Kind::Failed, .message = std::move(message)}; }

std::optional<PosterAnswer> openPoster(const std::string& file, std::string etag) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return PosterAnswer{.kind = PosterAnswer::Kind::Poster,
                        .file = std::make_shared<UniqueFd>(std::move(fd)),
                        .size = static_cast<std::int64_t>(st.st_size),
                        .modifiedUnix = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        .etag = std::move(etag)};
}

std::optional<PosterAnswer> fromCache(PosterCache& cache, const PosterKey& key) {
    PosterCache::Found found = cache.find(key);
    switch (found.state) {
        case PosterCache::State::Missing:
            return std::nullopt;
        case PosterCache::State::NoPicture:
            return PosterAnswer{.kind = PosterAnswer::Kind::NoPicture, .message = std::move(found.message)};
        case PosterCache::State::Poster:
            break;
    }
    if (auto answer = openPoster(found.file, std::move(found.etag))) return answer;
    cache.forget(key);  // removed behind our back: made again
    return std::nullopt;
}

PosterAnswer makeAndStore(PosterCache& cache, const PosterSettings& settings, const PosterKey& key) {
    // A run that ended just before this one was queued may have left it already.
    if (auto cached = fromCache(cache, key)) return *cached;
    auto temp = TempFile::create(cache.dir(), ".making-", ".jpg");
    if (!temp) return failed("poster: " + temp.error().message());
    auto made = makePoster(key.path, temp->path(), settings.tools, settings.timeLimit);
    if (!made) {
        const PosterError& e = made.error();
        logf("[server] no poster for {}: {}", key.path, e.message);
        if (e.kind == PosterFailure::Failed) return failed("poster: " + e.message);
        cache.rememberNoPicture(key, e.message, e.kind == PosterFailure::NoPicture);
        return {.kind = PosterAnswer::Kind::NoPicture, .message = e.message};
    }
    // Opened before it goes in: the cache may let it go again at once when it is tiny.
    auto answer = openPoster(temp->path(), PosterCache::etagOf(key));
    if (!answer) return failed(fmt::format("poster: open {}: failed", temp->path()));
    if (auto stored = cache.store(key, temp->path()); !stored) return failed("poster: " + stored.error().message());
    temp->release();
    return *answer;
}

}  // namespace

PosterAnswer posterFor(const PosterKey& key) {
    auto service = currentService();
    if (!service) return failed(service.error().message());
    PosterService& s = **service;
    if (auto cached = fromCache(*s.cache, key)) return *cached;
    const std::string runKey = fmt::format("{}\n{}\n{}", key.path, key.size, key.modifiedNs);
    auto result = s.queue.submit(
        runKey, [cache = s.cache.get(), settings = &s.settings, key] { return makeAndStore(*cache, *settings, key); });
    if (!result) return {.kind = PosterAnswer::Kind::Busy, .message = "too many posters are being made"};
    // The run goes on without this asker (a client may have gone too): its poster is cached.
    if (result->wait_for(s.settings.waitLimit) != std::future_status::ready)
        return {.kind = PosterAnswer::Kind::Busy, .message = "the poster is still being made"};
    try {
        return result->get();
    } catch (const std::exception& e) {  // the runner could not even make the failure's answer
        return failed(std::string("poster: ") + e.what());
    }
}

std::optional<PosterAnswer> cachedPoster(const PosterKey& key) {
    auto service = currentService();
    if (!service) return std::nullopt;
    return fromCache(*(*service)->cache, key);
}

void usePosterSettings(PosterSettings settings) {
    std::shared_ptr<PosterService> old;
    {
        ServiceSlot& s = slot();
        std::lock_guard lock(s.mu);
        s.settings = std::move(settings);
        old = std::move(s.service);
    }
    // Joins its runners here, outside the lock; askers still holding it keep it alive.
}

}  // namespace vidmora::server
