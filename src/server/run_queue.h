#pragma once
// A few runners working off a bounded queue in order of arrival, where a job asked for again
// while it waits or runs is not queued twice: every asker gets the one result. For work that
// is costly, the same for everyone, and asked for in bursts (posters of a whole listing). A job
// that throws is answered as a failure, never let out of its runner.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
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

template <class T>
class RunQueue {
public:
    // `abandoned` is what askers get for jobs still waiting when the queue goes; `failedWith`
    // turns what a job threw (its what(), or a word for a throw of another type) into its answer.
    RunQueue(int runners, std::size_t maxWaiting, T abandoned, std::function<T(std::string)> failedWith)
        : capacity_(static_cast<std::size_t>(runners) + maxWaiting),
          abandoned_(std::move(abandoned)),
          failedWith_(std::move(failedWith)) {
        for (int i = 0; i < runners; ++i) runners_.emplace_back([this](const std::stop_token& stop) { runLoop(stop); });
    }

    // Waiting jobs are answered with `abandoned` at once; running ones finish for their askers.
    ~RunQueue() {
        std::deque<std::shared_ptr<Job>> left;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            left.swap(waiting_);
            for (const auto& job : left) inFlight_.erase(job->key);
        }
        for (auto& job : left) job->done.set_value(abandoned_);
        for (auto& r : runners_) r.request_stop();
        runners_.clear();  // joins: only the running jobs are left to wait for
    }

    RunQueue(const RunQueue&) = delete;
    RunQueue& operator=(const RunQueue&) = delete;

    // The result of the job under `key`: one already waiting or running, else `job` queued.
    // nullopt when the queue is full.
    std::optional<std::shared_future<T>> submit(const std::string& key, std::function<T()> job) {
        std::lock_guard lock(mu_);
        if (stopping_) return std::nullopt;
        if (auto same = inFlight_.find(key); same != inFlight_.end()) return same->second;
        // Counted with the running jobs: a burst that arrives before idle runners have taken
        // their jobs from the queue must not find it full.
        if (waiting_.size() + running_ >= capacity_) return std::nullopt;
        auto entry = std::make_shared<Job>();
        entry->key = key;
        entry->work = std::move(job);
        std::shared_future<T> result = entry->done.get_future().share();
        inFlight_.emplace(key, result);
        waiting_.push_back(std::move(entry));
        wake_.notify_one();
        return result;
    }

    std::size_t waiting() const {
        std::lock_guard lock(mu_);
        return waiting_.size();
    }

private:
    struct Job {
        std::string key;
        std::function<T()> work;
        std::promise<T> done;
    };

    void runLoop(const std::stop_token& stop) {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mu_);
                if (!wake_.wait(lock, stop, [this] { return stopping_ || !waiting_.empty(); }) || stopping_) return;
                job = std::move(waiting_.front());
                waiting_.pop_front();
                ++running_;
            }
            std::optional<T> result;
            std::exception_ptr unanswerable;
            try {
                result.emplace(answerOf(*job));
            } catch (...) {
                unanswerable = std::current_exception();  // not even the failure could be made
            }
            {
                // Forgotten before it is answered, so an asker that comes after the answer
                // starts afresh (and finds what the job left behind).
                std::lock_guard lock(mu_);
                inFlight_.erase(job->key);
                --running_;
            }
            if (result)
                job->done.set_value(std::move(*result));
            else
                job->done.set_exception(unanswerable);
        }
    }

    T answerOf(Job& job) {
        try {
            return job.work();
        } catch (const std::exception& e) {
            return failedWith_(e.what());
        } catch (...) {
            return failedWith_("unknown exception");
        }
    }

    const std::size_t capacity_;  // running and waiting together
    const T abandoned_;
    const std::function<T(std::string)> failedWith_;
    mutable std::mutex mu_;
    std::condition_variable_any wake_;
    std::deque<std::shared_ptr<Job>> waiting_;
    std::size_t running_ = 0;
    bool stopping_ = false;  // the destructor has begun: nothing more is taken or queued
    std::unordered_map<std::string, std::shared_future<T>> inFlight_;
    std::vector<std::jthread> runners_;  // last: joined before the rest goes
};

}  // namespace vidmora::server
