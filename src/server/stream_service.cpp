/*
 * Serves segments, init sections and subtitles out of a cache, and has whatever is missing made by
 * StreamRuns. Each request builds a name from the file's version, looks it up, and otherwise asks
 * for a job under that same name, so equal requests share a run. The job checks that the file is
 * unchanged and stores its bytes before the result becomes a StreamAnswer. Settings, cache, spare
 * processes and runners live in one service object, which a request holds on to until it is
 * answered.
 */
#include "server/stream_service.h"

#include "base/kill_after.h"
#include "base/log.h"
#include "converter/bin.h"
#include "converter/subtitles.h"
#include "server/cache_folder.h"
#include "server/segment_maker.h"
#include "server/service_slot.h"
#include "server/stream_runs.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace vidmora::server {

namespace {

struct StreamService {
    StreamSettings settings;
    std::string ffmpeg;
    std::unique_ptr<StreamCache> cache;
    std::optional<SpareRuns> spares;
    // Last: its runners use the rest, and are joined before the rest goes.
    StreamRuns runs;

    // Members are set in declared order, so ffmpeg and runs read settings, s being moved from
    // already. The runners start before spares is filled, but no job can reach them until the
    // constructor has returned.
    StreamService(StreamSettings s, std::unique_ptr<StreamCache> c)
        : settings(std::move(s)),
          ffmpeg(settings.ffmpeg.empty() ? converter::FFmpegPath() : settings.ffmpeg),
          cache(std::move(c)),
          runs(settings.runs, settings.maxWaiting) {
        if (settings.spares > 0)
            spares.emplace(ffmpeg, cache->dir(), settings.spares, kSegmentNiceness, kSegmentStderrTail);
    }
};

using StreamSlot = ServiceSlot<StreamService, StreamSettings>;

StreamSlot& slot() {
    // Never destroyed: connection threads may still ask while the process exits.
    static auto* s = new StreamSlot;
    return *s;
}

Result<std::shared_ptr<StreamService>> currentService() {
    return slot().get("stream", [](const StreamSettings& settings) -> Result<std::shared_ptr<StreamService>> {
        std::string dir = settings.cacheDir;
        if (dir.empty()) {
            auto found = streamCacheDir();
            if (!found) return fail(Error::wrap("stream cache: ", found.error()));
            dir = *found;
        }
        auto cache = StreamCache::open(dir, settings.maxBytes);
        if (!cache) return fail(Error::wrap("stream cache: ", cache.error()));
        return std::make_shared<StreamService>(settings, std::move(*cache));
    });
}

// Path hash, size, time and a format number: hash 0x1a2b, size 1000 and time 5 give
// 0000000000001a2b-1000-5-3. A change to what pieces contain needs a new last number, or pieces
// made before it would still be found.
std::string versionStem(const StreamVideo& video) {
    // "-3": pieces of sound alone keep the encoder's lead since; "-2" ones begin with its
    // priming, which would sound between them.
    return fmt::format("{:016x}-{}-{}-3", stableHash(video.path), video.size, video.modifiedNs);
}
std::string segmentName(const StreamVideo& video, const StreamPlan& plan, std::size_t n) {
    return fmt::format("{}-{}-{}.m4s", versionStem(video), planToken(plan), n);
}
std::string initName(const StreamVideo& video, const StreamPlan& plan) {
    return fmt::format("{}-{}-init.mp4", versionStem(video), planToken(plan));
}

// answerOf recognises this code and answers Changed instead of Failed.
Error changed() { return Error::fromErrno(ESTALE); }

// Whether the path still holds the version the piece was asked for: ffmpeg opened it by name.
bool stillSame(const StreamVideo& video) {
    // A path that stat cannot reach counts as changed too. The time is compared in whole
    // nanoseconds: 2 s and 5 ns make 2000000005.
    struct stat st {};
    return ::stat(video.path.c_str(), &st) == 0 && st.st_size == video.size &&
           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec == video.modifiedNs;
}

// pread starts at 0 and does not move the descriptor's own offset, which holders of the same piece
// share. A failed or short read gives fewer bytes, so makePiece sees a mismatch and stores the
// init section again.
std::string readPiece(const CachedPiece& piece) {
    std::string bytes(static_cast<std::size_t>(piece.size), '\0');
    const ssize_t n = ::pread(piece.fd->get(), bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// Runs on a runner thread. Source and cuts must be set and n must be below the number of cuts,
// also for an init section, which is made along with segment 0.
RunResult makePiece(StreamService& s, const StreamVideo& video, const StreamPlan& plan, std::size_t n, bool init,
                    const std::stop_token& cancel, bool unforeseen) {
    const std::string name = init ? initName(video, plan) : segmentName(video, plan, n);
    // A run that ended just before this one was queued may have left it already.
    if (auto hit = s.cache->find(name)) return *hit;
    const CutList& cuts = *video.cuts;
    auto made = makeSegment(s.ffmpeg, {video.path, *video.source, plan, cuts[n], n + 1 == cuts.size()},
                            s.settings.timeLimit, cancel, s.spares ? &*s.spares : nullptr, unforeseen);
    if (!made) return fail(made.error());
    // Checked after the run and before any store, else a new file's bytes could be kept under the
    // old version's name.
    if (!stillSame(video)) return fail(changed());
    // Every run writes the plan's init section; it must be the one players already hold.
    const std::string initFile = initName(video, plan);
    // The stored init section is kept while it matches; a missing or different one is replaced
    // with this run's. A segment's run thus leaves the init section for streamInit to find.
    std::optional<CachedPiece> held = s.cache->find(initFile);
    if (held && readPiece(*held) != made->init) {
        logf("[server] the init section of {} ({}) came out different in segment {}", video.path, planToken(plan), n);
        held.reset();
    }
    if (!held) {
        auto stored = s.cache->store(initFile, made->init);
        if (!stored) return fail(stored.error());
        held = *stored;
    }
    if (init) return *held;
    return s.cache->store(name, made->media);
}

StreamAnswer answerOf(Asked asked) {
    switch (asked.kind) {
        case Asked::Kind::Busy:
            return {.kind = StreamAnswer::Kind::Busy, .message = "too many segments are being made"};
        case Asked::Kind::Gone:
            return {.kind = StreamAnswer::Kind::Gone, .message = "the client left"};
        case Asked::Kind::Done:
            break;
    }
    RunResult& result = *asked.result;
    if (result) return {.kind = StreamAnswer::Kind::Ready, .piece = *result};
    if (result.error().code() == std::error_code(ESTALE, std::generic_category()))
        return {.kind = StreamAnswer::Kind::Changed, .message = "file changed"};
    return {.kind = StreamAnswer::Kind::Failed, .message = result.error().message()};
}

// Jobs hold the service by a plain pointer: its runners, which run them, are joined before
// it goes.

// The next segments after n, made while the player plays n.
void lookAheadFrom(const std::shared_ptr<StreamService>& s, const StreamVideo& video, const StreamPlan& plan,
                   std::size_t n, const std::string& client) {
    std::vector<std::pair<std::string, RunWork>> jobs;
    // Stops at the end of the file: with 7 cuts, n 5 and lookAhead 2, segment 6 is the only
    // candidate.
    for (std::size_t next = n + 1; next <= n + s->settings.lookAhead && next < video.cuts->size(); ++next) {
        std::string name = segmentName(video, plan, next);
        if (s->cache->find(name)) continue;
        // Video and plan are copied, since the job may run after the request has returned. Owning
        // the service here could leave a runner as its last holder, and destroying it there would
        // have that thread join itself.
        jobs.emplace_back(std::move(name),
                          [raw = s.get(), video, plan, next](const std::stop_token& cancel, bool unforeseen) {
                              return makePiece(*raw, video, plan, next, false, cancel, unforeseen);
                          });
    }
    // Called even with no jobs, because the call also drops this client's earlier look-ahead for
    // the same file and plan. Segment n is named so that look-ahead already waiting or running for
    // it is kept, and the request can join it.
    s->runs.lookAhead(client, fmt::format("{}-{}", versionStem(video), planToken(plan)), segmentName(video, plan, n),
                      std::move(jobs));
}

}  // namespace

// hardware_concurrency may return 0 when it cannot tell, which becomes 1; 16 cores give 4.
int defaultStreamRuns() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4); }

StreamAnswer streamSegment(const StreamVideo& video, const StreamPlan& plan, std::size_t n, const Asker& asker) {
    auto service = currentService();
    if (!service) return {.message = service.error().message()};
    const std::shared_ptr<StreamService>& s = *service;
    // Done before the cache lookup, so that a segment found there also moves the look-ahead on.
    lookAheadFrom(s, video, plan, n, asker.client);
    const std::string name = segmentName(video, plan, n);
    if (auto hit = s->cache->find(name)) return {.kind = StreamAnswer::Kind::Ready, .piece = *hit};
    return answerOf(s->runs.ask(
        name, asker.client,
        [raw = s.get(), video, plan, n](const std::stop_token& cancel, bool unforeseen) {
            return makePiece(*raw, video, plan, n, false, cancel, unforeseen);
        },
        asker.gone));
}

// Its job has a key of its own, so it may run beside the one for segment 0; makePiece compares the
// init sections they make.
StreamAnswer streamInit(const StreamVideo& video, const StreamPlan& plan, const Asker& asker) {
    auto service = currentService();
    if (!service) return {.message = service.error().message()};
    const std::shared_ptr<StreamService>& s = *service;
    const std::string name = initName(video, plan);
    if (auto hit = s->cache->find(name)) return {.kind = StreamAnswer::Kind::Ready, .piece = *hit};
    // Made with the first segment, the cheapest run there is.
    return answerOf(s->runs.ask(
        name, asker.client,
        [raw = s.get(), video, plan](const std::stop_token& cancel, bool unforeseen) {
            return makePiece(*raw, video, plan, 0, true, cancel, unforeseen);
        },
        asker.gone));
}

StreamAnswer streamSubtitles(const StreamVideo& video, const converter::SubtitleStream& stream, const Asker& asker) {
    auto service = currentService();
    if (!service) return {.message = service.error().message()};
    const std::shared_ptr<StreamService>& s = *service;
    // No plan in the name: the text does not depend on how picture and sound are sent.
    const std::string name =
        versionStem(video) + (stream.index < 0 ? std::string("-file.vtt") : fmt::format("-sub{}.vtt", stream.index));
    if (auto hit = s->cache->find(name)) return {.kind = StreamAnswer::Kind::Ready, .piece = *hit};
    return answerOf(s->runs.ask(
        name, asker.client,
        [raw = s.get(), video, stream, name](const std::stop_token& cancel, bool) -> RunResult {
            // extractWebVtt takes one token, so the time limit and cancel both go through kill. It
            // is declared first and so destroyed last, as the other two refer to it.
            std::stop_source kill;
            KillAfter deadline(kill, raw->settings.timeLimit);
            std::stop_callback forward(cancel, [&kill] { kill.request_stop(); });
            converter::SubtitleStream which = stream;
            if (which.index < 0) which.index = 0;  // the file is the subtitle
            // Subtitles can be made without a source, unlike segments; the origin is 0 then.
            const double origin = video.source ? video.source->startSeconds : 0;
            auto vtt = converter::extractWebVtt(kill.get_token(), video.path, which, origin);
            if (!vtt) return fail(vtt.error());
            if (!stillSame(video)) return fail(changed());
            return raw->cache->store(name, *vtt);
        },
        asker.gone));
}

void useStreamSettings(StreamSettings settings) { slot().use(std::move(settings)); }

StreamRunCounts streamRunCounts() {
    const std::shared_ptr<StreamService> service = slot().running();
    if (!service) return {};
    const StreamRuns::Counts c = service->runs.counts();
    return {c.running, c.waiting, c.started, c.mostRunning, service->spares ? service->spares->waiting() : 0};
}

}  // namespace vidmora::server
