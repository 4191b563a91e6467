/*
 * Runs keyed jobs on a fixed set of threads and hands each result to the askers waiting for it.
 * ask and lookAhead enter a job in jobs_ and in its client's queue; a runner picks one through
 * turns_, does the work without the lock, stores the result and wakes the askers. One mutex, mu_,
 * guards the maps, queues, counts and the changing fields of jobs, and methods ending in Locked
 * expect it to be held. A dropped job leaves jobs_ at once but may linger in a queue until it
 * reaches the front.
 */
#include "server/stream_runs.h"

#include <algorithm>
#include <chrono>

namespace vidmora::server {

namespace {
// How often a waiting asker checks whether its client is still there.
constexpr auto kGoneCheck = std::chrono::milliseconds(25);
}  // namespace

// Shared by jobs_, the queues, its runner and its askers. A result ends an asker's wait; a job
// dropped while waiting gets none, as it has no askers by then.
struct StreamRuns::Job {
    enum class State { Waiting, Running, Finished, Dropped };
    std::string key;
    std::string client;
    std::string group;  // look-ahead's playlist
    RunWork work;
    State state = State::Waiting;
    bool asked = false;       // false: look-ahead only
    bool unforeseen = false;  // made for a request, not for look-ahead
    int askers = 0;
    std::stop_source cancel;
    std::optional<RunResult> result;
};

// Half the runners, rounded down but at least one, may do look-ahead: 4 give 2, 3 give 1.
StreamRuns::StreamRuns(int runners, std::size_t maxWaiting)
    : maxWaiting_(maxWaiting), lookAheadRunners_(static_cast<std::size_t>(std::max(1, runners / 2))) {
    for (int i = 0; i < std::max(1, runners); ++i)
        runners_.emplace_back([this](const std::stop_token& stop) { runLoop(stop); });
}

StreamRuns::~StreamRuns() {
    for (auto& r : runners_) r.request_stop();
    // Joined before mu_ is taken: a runner needs the lock to store its result, so joining under it
    // would deadlock.
    runners_.clear();
    std::lock_guard lock(mu_);
    for (auto& [key, job] : jobs_)
        if (job->state == Job::State::Waiting) job->result = fail("the server is stopping");
    done_.notify_all();
}

// A client stands in turns_ once, however many jobs it has. The caller counts the job as waiting,
// because ask also queues look-ahead jobs that are already counted; such a job then sits in two
// queues, and the one that reaches it second skips it.
void StreamRuns::queueLocked(const std::shared_ptr<Job>& job, bool asked) {
    ClientQueue& queue = clients_[job->client];
    (asked ? queue.asks : queue.lookAhead).push_back(job);
    if (!queue.inTurn) {
        queue.inTurn = true;
        turns_.push_back(job->client);
    }
    wake_.notify_all();  // runners of requests only and the others wait on it alike
}

void StreamRuns::dropLocked(const std::shared_ptr<Job>& job) {
    if (job->state == Job::State::Waiting) {
        job->state = Job::State::Dropped;
        --counts_.waiting;
    } else if (job->state == Job::State::Running) {
        job->cancel.request_stop();  // kills its ffmpeg
    }
    // A later asker starts afresh rather than join what is being dropped.
    if (auto it = jobs_.find(job->key); it != jobs_.end() && it->second == job) jobs_.erase(it);
}

void StreamRuns::dropLookAheadLocked(const std::string& client, const std::string& group,
                                     const std::vector<std::string>& keep) {
    // Collected first, since dropLocked erases from the map being walked.
    std::vector<std::shared_ptr<Job>> stale;
    for (const auto& [key, job] : jobs_)
        if (job->client == client && job->group == group && !job->asked && job->askers == 0 &&
            std::ranges::find(keep, key) == keep.end())
            stale.push_back(job);
    for (const auto& job : stale) dropLocked(job);
}

namespace {
// Dropped and joined jobs stay in the queues until they come to the front.
std::shared_ptr<StreamRuns::Job> firstWaiting(std::deque<std::shared_ptr<StreamRuns::Job>>& jobs) {
    while (!jobs.empty() && jobs.front()->state != StreamRuns::Job::State::Waiting) jobs.pop_front();
    // Left at the front: takeNextLocked pops it, askWaitingLocked merely looks.
    return jobs.empty() ? nullptr : jobs.front();
}
}  // namespace

bool StreamRuns::askWaitingLocked() {
    for (auto& [client, queue] : clients_)
        if (firstWaiting(queue.asks)) return true;
    return false;
}

// Gives one job per turn, requests before look-ahead, then moves the client to the back: with A
// holding two requests and B one, the order is A, B, A. With asksOnly, a client that has just
// look-ahead is passed over and keeps its place.
std::shared_ptr<StreamRuns::Job> StreamRuns::takeNextLocked(bool asksOnly) {
    for (auto turn = turns_.begin(); turn != turns_.end();) {
        auto it = clients_.find(*turn);
        if (it == clients_.end()) {
            turn = turns_.erase(turn);
            continue;
        }
        ClientQueue& queue = it->second;
        std::shared_ptr<Job> job = firstWaiting(queue.asks);
        if (job) {
            queue.asks.pop_front();
        } else if (!asksOnly) {
            job = firstWaiting(queue.lookAhead);
            if (job) queue.lookAhead.pop_front();
        }
        if (!job && asksOnly) {
            ++turn;
            continue;
        }
        // This client's turn is used (or it has nothing left): the next client goes first.
        std::string client = std::move(*turn);
        turns_.erase(turn);
        if (firstWaiting(queue.asks) || firstWaiting(queue.lookAhead)) {
            turns_.push_back(std::move(client));
        } else {
            clients_.erase(it);
        }
        if (job) return job;
        // The erase above invalidated the iterator. A client that yielded nothing was removed, so
        // each restart has a shorter list and the loop ends.
        turn = turns_.begin();
    }
    return nullptr;
}

void StreamRuns::runLoop(const std::stop_token& stop) {
    for (;;) {
        std::shared_ptr<Job> job;
        bool asked = false;
        {
            std::unique_lock lock(mu_);
            // Look-ahead takes at most half the runners: a seek never waits behind it.
            auto lookAheadFull = [this] { return runningLookAhead_ >= lookAheadRunners_; };
            if (!wake_.wait(lock, stop, [&] { return lookAheadFull() ? askWaitingLocked() : counts_.waiting > 0; }))
                return;
            job = takeNextLocked(lookAheadFull());
            if (!job) continue;
            job->state = Job::State::Running;
            --counts_.waiting;
            ++counts_.running;
            ++counts_.started;
            counts_.mostRunning = std::max(counts_.mostRunning, counts_.running);
            // Settled once the job runs, as ask changes this flag on waiting jobs only; the place
            // taken here is thus the one given back below.
            asked = job->asked;
            if (!asked) ++runningLookAhead_;
        }
        RunResult result = job->work(job->cancel.get_token(), job->unforeseen);
        std::lock_guard lock(mu_);
        --counts_.running;
        if (!asked) {
            --runningLookAhead_;
            wake_.notify_all();  // a look-ahead job may be waiting for this place
        }
        job->state = Job::State::Finished;
        job->result = std::move(result);
        // If the job was dropped while running, its key may by now belong to a newer job, which
        // must stay.
        if (auto it = jobs_.find(job->key); it != jobs_.end() && it->second == job) jobs_.erase(it);
        done_.notify_all();
    }
}

// Joining a job ignores work and the queue limit, so Busy is an answer for new keys only. A
// look-ahead job that already runs is joined as it is: asked stays false and it keeps its
// look-ahead place, while the askers count protects it from being dropped.
Asked StreamRuns::ask(const std::string& key, const std::string& client, RunWork work,
                      const std::function<bool()>& gone) {
    std::unique_lock lock(mu_);
    std::shared_ptr<Job> job;
    if (auto it = jobs_.find(key); it != jobs_.end()) {
        job = it->second;
        if (!job->asked && job->state == Job::State::Waiting) {
            job->asked = true;  // from look-ahead to this client's requests, in its order
            job->client = client;
            queueLocked(job, true);
        }
    } else {
        if (counts_.waiting >= maxWaiting_) return {.kind = Asked::Kind::Busy};
        job = std::make_shared<Job>();
        job->key = key;
        job->client = client;
        job->work = std::move(work);
        job->asked = true;
        job->unforeseen = true;
        jobs_.emplace(key, job);
        ++counts_.waiting;
        queueLocked(job, true);
    }
    ++job->askers;
    ++counts_.asking;
    while (!job->result) {
        done_.wait_for(lock, kGoneCheck, [&job] { return job->result.has_value(); });
        if (job->result) break;
        // gone is the caller's code, so it runs unlocked. A result that arrives meanwhile wins:
        // the asker gets Done even if gone said true.
        lock.unlock();
        const bool left = gone && gone();
        lock.lock();
        if (left && !job->result) {
            --counts_.asking;
            if (--job->askers == 0) dropLocked(job);
            // Its look-ahead goes too, waiting or running: nobody is there to play it.
            std::vector<std::shared_ptr<Job>> ahead;
            for (const auto& [name, other] : jobs_)
                if (other->client == client && !other->asked && other->askers == 0) ahead.push_back(other);
            for (const auto& other : ahead) dropLocked(other);
            return {.kind = Asked::Kind::Gone};
        }
    }
    --job->askers;
    --counts_.asking;
    // Copied, as several askers may share the job.
    return {.kind = Asked::Kind::Done, .result = job->result};
}

void StreamRuns::lookAhead(const std::string& client, const std::string& group, const std::string& asked,
                           std::vector<std::pair<std::string, RunWork>> jobs) {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys{asked};
    for (const auto& [key, work] : jobs) keys.push_back(key);
    dropLookAheadLocked(client, group, keys);
    for (auto& [key, work] : jobs) {
        if (jobs_.contains(key)) continue;
        // Waiting requests count here too: with maxWaiting 64, no look-ahead is added once 32 jobs
        // wait.
        if (counts_.waiting >= maxWaiting_ / 2) break;
        auto job = std::make_shared<Job>();
        job->key = key;
        job->client = client;
        job->group = group;
        job->work = std::move(work);
        jobs_.emplace(key, job);
        ++counts_.waiting;
        queueLocked(job, false);
    }
}

StreamRuns::Counts StreamRuns::counts() const {
    std::lock_guard lock(mu_);
    return counts_;
}

}  // namespace vidmora::server
