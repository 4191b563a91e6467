// The poster runners' queue on its own: what a throwing job answers, and a teardown with a
// full queue behind a job that is still running.
#include "server/run_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace vidmora::server {
namespace {

using namespace std::chrono_literals;
using Queue = RunQueue<std::string>;

// Drives a queue of string jobs with a single runner through two scenarios, reading the results
// from shared futures. The first submits one job after another, so a later answer proves that the
// runner outlived an earlier throw. The second holds the runner inside a job with a gate, fills
// the 64 places behind it and destroys the queue from another thread; its checks mean something
// only in that order.
std::string failure(std::string why) { return "failed: " + why; }

// Takes a point in time rather than a length, so calls in a loop can share one budget: 64 waits
// against one deadline last 10 s at the most, not 640.
bool readyBy(const std::shared_future<std::string>& f, std::chrono::steady_clock::time_point deadline) {
    return f.wait_until(deadline) == std::future_status::ready;
}

TEST(RunQueue, WhatAJobThrowsIsItsFailureAndTheRunnerGoesOn) {
    Queue queue(1, 8, "abandoned", failure);
    struct Case {
        const char* key;
        std::function<std::string()> job;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"std", []() -> std::string { throw std::runtime_error("no thread for the pipes"); },
         "failed: no thread for the pipes"},
        {"alloc", []() -> std::string { throw std::bad_alloc(); }, "failed: std::bad_alloc"},
        {"int", []() -> std::string { throw 42; }, "failed: unknown exception"},
        {"fine", [] { return std::string("made"); }, "made"},
    };
    // With one runner, the fourth job is answered only if that thread still works after the three
    // throws before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto result = queue.submit(c.key, c.job);
        ASSERT_TRUE(result);
        ASSERT_TRUE(readyBy(*result, std::chrono::steady_clock::now() + 10s));
        EXPECT_EQ(result->get(), c.answer);
    }
    // A failed key is asked for afresh, not answered from the failure.
    auto again = queue.submit("std", [] { return std::string("made now"); });
    ASSERT_TRUE(again && readyBy(*again, std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(again->get(), "made now");
}

TEST(RunQueue, ATeardownAbandonsTheWaitingAtOnceAndLetsTheRunningFinish) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> started{false};
    std::atomic<int> ranOnTheWayOut{0};
    auto queue = std::make_unique<Queue>(1, 64, "abandoned", failure);
    auto running = queue->submit("running", [&] {
        started = true;
        gate.wait_for(60s);  // released below; bounded should the test fail first
        return std::string("made");
    });
    ASSERT_TRUE(running);
    // The runner must have taken this job before the filling starts; still waiting, it would use
    // up one of the 64 places.
    const auto startBy = std::chrono::steady_clock::now() + 10s;
    while (!started && std::chrono::steady_clock::now() < startBy) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started);
    std::vector<std::shared_future<std::string>> waiting;
    for (int i = 0; i < 64; ++i) {
        auto f = queue->submit("waiting " + std::to_string(i), [&] {
            ++ranOnTheWayOut;
            return std::string("ran");
        });
        ASSERT_TRUE(f) << "job " << i << " found the queue full";
        waiting.push_back(*f);
    }
    EXPECT_FALSE(queue->submit("one too many", [] { return std::string(); }));

    // Destroying the queue blocks until the held job returns, and this thread is the one that has
    // to release it, so the reset runs elsewhere.
    auto teardown = std::async(std::launch::async, [&] { queue.reset(); });
    // Answered while the runner is still held inside its job, so before any join.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int abandoned = 0;
    for (auto& f : waiting)
        if (readyBy(f, deadline) && f.get() == "abandoned") ++abandoned;
    EXPECT_EQ(abandoned, 64);
    // Both checks need the gate closed; after the release either future may become ready at any
    // moment.
    EXPECT_EQ(teardown.wait_for(0s), std::future_status::timeout) << "the running job is waited for";
    EXPECT_EQ(running->wait_for(0s), std::future_status::timeout);

    release.set_value();
    ASSERT_EQ(teardown.wait_for(30s), std::future_status::ready) << "the teardown hangs";
    ASSERT_EQ(running->wait_for(0s), std::future_status::ready);
    EXPECT_EQ(running->get(), "made");
    EXPECT_EQ(ranOnTheWayOut.load(), 0) << "waiting jobs were run on the way out";
}

}  // namespace
}  // namespace vidmora::server
