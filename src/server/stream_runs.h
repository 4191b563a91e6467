#pragma once
// The ffmpeg runs that make stream pieces: a few at a time, the rest waiting in a bounded
// queue. Fair by client: runners take waiting jobs from each client in turn, and each
// client's own in the order it asked, so one player asking for a thousand segments cannot
// hold up another. A piece asked for while it waits or runs is made once for all its askers.
// An asker that goes away stops waiting; a job nobody waits for any more is dropped, or
// killed when running, and so is the look-ahead of a client that went away. Look-ahead jobs
// (the next segments) come after a client's requests and are replaced by the look-ahead of
// its next request; they take at most half the runners, so a seek never waits for them.
#include "base/error.h"
#include "server/stream_cache.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vidmora::server {

using RunResult = Result<CachedPiece>;
// `unforeseen`: a request came first, not look-ahead (a seek, most often): somebody waits
// for it now, and nothing was started for it before.
using RunWork = std::function<RunResult(const std::stop_token& cancel, bool unforeseen)>;

struct Asked {
    enum class Kind { Done, Busy, Gone };
    Kind kind = Kind::Gone;
    std::optional<RunResult> result;  // Done
};

class StreamRuns {
public:
    StreamRuns(int runners, std::size_t maxWaiting);
    ~StreamRuns();  // running jobs finish; waiting ones fail with "the server is stopping"
    StreamRuns(const StreamRuns&) = delete;
    StreamRuns& operator=(const StreamRuns&) = delete;

    // Waits for the job under `key` (joining one that waits or runs, else queueing `work`).
    // `gone` is asked now and then while waiting: true when the asker has left.
    Asked ask(const std::string& key, const std::string& client, RunWork work, const std::function<bool()>& gone);
    // This client's look-ahead in `group` (one playlist), after its request for `asked`:
    // replaces its look-ahead of the group that nobody asked for, waiting or running (after a
    // seek it is of no use), but not `asked` itself. Never fills more than half the queue, so
    // it cannot turn a request away.
    void lookAhead(const std::string& client, const std::string& group, const std::string& asked,
                   std::vector<std::pair<std::string, RunWork>> jobs);

    struct Counts {
        std::size_t running = 0;
        std::size_t waiting = 0;
        std::uint64_t started = 0;
        std::size_t mostRunning = 0;
        std::size_t asking = 0;  // askers waiting for an answer
    };
    Counts counts() const;

    struct Job;

private:
    struct ClientQueue {
        std::deque<std::shared_ptr<Job>> asks;
        std::deque<std::shared_ptr<Job>> lookAhead;
        bool inTurn = false;
    };
    void runLoop(const std::stop_token& stop);
    std::shared_ptr<Job> takeNextLocked(bool asksOnly);
    bool askWaitingLocked();
    void queueLocked(const std::shared_ptr<Job>& job, bool asked);
    void dropLocked(const std::shared_ptr<Job>& job);
    void dropLookAheadLocked(const std::string& client, const std::string& group, const std::vector<std::string>& keep);

    const std::size_t maxWaiting_;
    const std::size_t lookAheadRunners_;
    std::size_t runningLookAhead_ = 0;  // guarded by mu_
    mutable std::mutex mu_;
    std::condition_variable_any wake_;
    std::condition_variable_any done_;
    std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;  // waiting or running
    std::unordered_map<std::string, ClientQueue> clients_;
    std::deque<std::string> turns_;  // clients with jobs waiting, next first
    Counts counts_;
    std::vector<std::jthread> runners_;  // last: joined before the rest goes
};

}  // namespace vidmora::server
