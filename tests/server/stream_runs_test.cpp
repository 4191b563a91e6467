// The stream runs' scheduler alone, with jobs that are plain functions: the order it takes
// them in, sharing, and what happens to jobs nobody waits for any more.
#include "server/stream_runs.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

namespace vidmora::server {
namespace {

using namespace std::chrono_literals;

// Jobs that note their name when they run and wait for the gate (at most 30 s).
struct Recorder {
    // Jobs run on other threads than the test's, so every access to `order` takes this lock.
    std::mutex mu;
    std::vector<std::string> order;
    std::promise<void> gate;
    // Shared, so that any number of held jobs can wait on the one gate. It must stay below `gate`,
    // since members are initialised in the order they are declared.
    std::shared_future<void> opened = gate.get_future().share();

    // The job keeps a pointer to this Recorder, so each test declares `rec` before `runs`, which
    // makes `rec` the last of the two to be destroyed.
    RunWork job(const std::string& name, bool held = false) {
        return [this, name, held](const std::stop_token& cancel, bool) -> RunResult {
            {
                // The name is noted before any waiting, so `order` shows when jobs began, not when
                // they ended. The lock is let go before the wait; otherwise a held job would block
                // other jobs and `taken()`.
                std::lock_guard lock(mu);
                order.push_back(name);
            }
            if (held) {
                // Short waits in a loop, because the job has to notice two things: the gate
                // opening and its stop token. If both have happened, the stop wins and the job
                // fails.
                while (!cancel.stop_requested() && opened.wait_for(10ms) != std::future_status::ready) {}
                if (cancel.stop_requested()) return fail("cancelled");
            }
            return CachedPiece{};
        };
    }
    // Returns a copy made under the lock, so a test can compare it while jobs are still running.
    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return order;
    }
};

// The asker's answer to whether it has gone: this one never leaves.
const std::function<bool()> kStays = [] { return false; };

TEST(StreamRuns, ClientsTakeTurnsAndEachIsServedInTheOrderItAsked) {
    Recorder rec;
    StreamRuns runs(1, 100);
    // Holds the only runner, so that all later jobs are queued before the scheduler has to choose
    // between them.
    auto blocker = std::async(std::launch::async, [&] { return runs.ask("hold", "x", rec.job("hold", true), kStays); });
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().running == 1; }, 10s));
    std::vector<std::future<Asked>> asked;
    auto ask = [&](const std::string& key, const std::string& client) {
        // `key` and `client` are captured by copy: the thread is still inside `runs.ask` after
        // this lambda has returned and its parameters are gone.
        asked.push_back(std::async(std::launch::async,
                                   [&runs, &rec, key, client] { return runs.ask(key, client, rec.job(key), kStays); }));
        const std::size_t before = asked.size();
        // Nothing can start while the runner is held, so the waiting count equals the number
        // asked. Without this wait the threads would race, and the order of asking would be left
        // to chance.
        ASSERT_TRUE(test::waitFor([&] { return runs.counts().waiting == before; }, 10s));
    };
    for (const char* key : {"a1", "a2", "a3", "a4"}) ask(key, "A");
    ask("b1", "B");
    ask("b2", "B");
    ask("c1", "C");
    rec.gate.set_value();
    ASSERT_EQ(blocker.get().kind, Asked::Kind::Done);
    for (auto& a : asked) EXPECT_EQ(a.get().kind, Asked::Kind::Done);
    // Turns go A, B, C, then A, B, and then A alone once the others have nothing left: a1 b1 c1,
    // a2 b2, a3, a4.
    EXPECT_EQ(rec.taken(), (std::vector<std::string>{"hold", "a1", "b1", "c1", "a2", "b2", "a3", "a4"}));
    EXPECT_EQ(runs.counts().mostRunning, 1u);
}

TEST(StreamRuns, AskersOfOneKeyShareOneRunAndAFullQueueIsBusy) {
    Recorder rec;
    StreamRuns runs(1, 2);
    std::vector<std::future<Asked>> same;
    for (int i = 0; i < 5; ++i)
        same.push_back(std::async(std::launch::async, [&] { return runs.ask("k", "A", rec.job("k", true), kStays); }));
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().running == 1; }, 10s));
    auto w1 = std::async(std::launch::async, [&] { return runs.ask("w1", "A", rec.job("w1"), kStays); });
    auto w2 = std::async(std::launch::async, [&] { return runs.ask("w2", "B", rec.job("w2"), kStays); });
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().waiting == 2; }, 10s));
    // w1 and w2 fill both places, so this ask is refused at once; that is why it can be called on
    // the test's own thread with the gate still shut.
    EXPECT_EQ(runs.ask("w3", "C", rec.job("w3"), kStays).kind, Asked::Kind::Busy);
    // Look-ahead never takes the last places.
    runs.lookAhead("C", "p", "", {{"l1", rec.job("l1")}});
    EXPECT_EQ(runs.counts().waiting, 2u);
    rec.gate.set_value();
    for (auto& a : same) EXPECT_EQ(a.get().kind, Asked::Kind::Done);
    EXPECT_EQ(w1.get().kind, Asked::Kind::Done);
    EXPECT_EQ(w2.get().kind, Asked::Kind::Done);
    // One run for all askers of k, one for w1 and one for w2; w3 and l1 never started.
    EXPECT_EQ(runs.counts().started, 3u);
}

TEST(StreamRuns, JobsNobodyWaitsForAreDroppedOrKilled) {
    Recorder rec;
    StreamRuns runs(1, 10);
    // Set by the test's thread and read through the askers' predicates, hence atomic.
    std::atomic<bool> runningLeft = false, waitingLeft = false;
    // Running, held: killed through its stop token once its only asker has gone.
    auto running = std::async(
        std::launch::async, [&] { return runs.ask("r", "A", rec.job("r", true), [&] { return runningLeft.load(); }); });
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().running == 1; }, 10s));
    // Waiting behind it, with look-ahead of the same client.
    auto waiting = std::async(std::launch::async,
                              [&] { return runs.ask("w", "A", rec.job("w"), [&] { return waitingLeft.load(); }); });
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().waiting == 1; }, 10s));
    runs.lookAhead("A", "p", "", {{"next1", rec.job("next1")}, {"next2", rec.job("next2")}});
    // w itself, next1 and next2.
    EXPECT_EQ(runs.counts().waiting, 3u);
    // The same client is still asking for r, yet its look-ahead goes together with w.
    waitingLeft = true;
    EXPECT_EQ(waiting.get().kind, Asked::Kind::Gone);
    EXPECT_EQ(runs.counts().waiting, 0u) << "its job and the client's look-ahead are dropped";
    runningLeft = true;
    EXPECT_EQ(running.get().kind, Asked::Kind::Gone);
    // The gate is never opened in this test, so only the stop token can end r. The asker may get
    // its answer before the job has returned, hence the wait.
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().running == 0; }, 10s)) << "the held run was killed";
    EXPECT_EQ(rec.taken(), std::vector<std::string>{"r"});
}

TEST(StreamRuns, ANewLookAheadReplacesTheOldAndAskingForOneMovesItUp) {
    Recorder rec;
    StreamRuns runs(1, 10);
    auto hold = std::async(std::launch::async, [&] { return runs.ask("h", "B", rec.job("h", true), kStays); });
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().running == 1; }, 10s));
    runs.lookAhead("B", "p", "", {{"s1", rec.job("s1")}, {"s2", rec.job("s2")}});
    runs.lookAhead("B", "p", "", {{"s2", rec.job("s2")}, {"s3", rec.job("s3")}});
    // s1 is dropped, s2 is in both lists but counted once, and s3 is new.
    EXPECT_EQ(runs.counts().waiting, 2u);
    auto s3 = std::async(std::launch::async, [&] { return runs.ask("s3", "B", rec.job("s3"), kStays); });
    // Joining a queued job leaves the waiting count as it was, so the number of askers (h and s3)
    // is what shows that the second one has arrived.
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().asking == 2; }, 10s));
    EXPECT_EQ(runs.counts().waiting, 2u) << "joined, not queued twice";
    rec.gate.set_value();
    EXPECT_EQ(hold.get().kind, Asked::Kind::Done);
    EXPECT_EQ(s3.get().kind, Asked::Kind::Done);
    // Nobody asks for s2, so there is no future to wait on; the counts tell when it is done.
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().waiting == 0 && runs.counts().running == 0; }, 10s));
    // s2 was listed before s3, but s3 now has an asker and goes first.
    EXPECT_EQ(rec.taken(), (std::vector<std::string>{"h", "s3", "s2"}));
}

TEST(StreamRuns, ASeekKillsTheRunningLookAheadOfItsPlaylistAndNoOther) {
    Recorder rec;
    StreamRuns runs(2, 10);  // one runner for look-ahead
    runs.lookAhead("B", "video", "v1", {{"v2", rec.job("v2", true)}});
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().running == 1; }, 10s));
    runs.lookAhead("B", "sound", "s1", {{"s2", rec.job("s2", true)}});
    // s2 waits although one of the two runners is free, because v2 holds the one that look-ahead
    // may use.
    EXPECT_EQ(runs.counts().waiting, 1u) << "another playlist's look-ahead stays";
    // The player went elsewhere in the video: what was made ahead of the old place goes.
    runs.lookAhead("B", "video", "v8", {{"v9", rec.job("v9")}});
    // One run was going before the seek too, so the count alone would pass too early; the second
    // noted name proves that s2 has started.
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().running == 1 && rec.taken().size() == 2; }, 10s));
    EXPECT_EQ(rec.taken(), (std::vector<std::string>{"v2", "s2"})) << "v2 killed, s2 took its place";
    // Frees s2, the only job still held; v9 can then take the runner.
    rec.gate.set_value();
    ASSERT_TRUE(test::waitFor([&] { return runs.counts().waiting == 0 && runs.counts().running == 0; }, 10s));
    EXPECT_EQ(rec.taken(), (std::vector<std::string>{"v2", "s2", "v9"}));
}

}  // namespace
}  // namespace vidmora::server
