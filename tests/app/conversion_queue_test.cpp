/*
 * Drives a ConversionQueue through injected hooks, so that no ffmpeg runs and no real time has to
 * pass. A test enqueues jobs, the queue asks the fixture for a thread, and the task on it enters
 * FakeEngine::run, which blocks until the test releases that input or the queue cancels it. While
 * the engine is held, the test can look at a settled list; it then waits for the idle hook and
 * compares rows, run order and summaries. Counts of started runs and of idle calls grow over a
 * whole test, so a later wait asks for the total, not for one more.
 */
#include "app/conversion_queue.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace vidmora;
using namespace vidmora::app;

namespace {

// Bounds waitStarted and waitIdle, so a queue that stalls gives a failed check instead of a
// hanging test. Both return as soon as their count is reached.
constexpr auto kLimit = std::chrono::seconds(10);

// An engine that reports 50 % and then waits until the test lets its input finish (or
// fail), or until it is cancelled, as a killed ffmpeg would end. Into a folder that exists it
// leaves an MP4 of the name it was given, as the real one does.
class FakeEngine {
public:
    // Ends in one of three ways, tested in this order after the wait: cancelled, failed with the
    // text given to release(), or converted.
    Result<Converted> run(std::stop_token cancel, const ConversionJob& job, const std::function<void(double)>& report) {
        // Comes before the run is recorded, so once waitStarted() returns the 50 % has already
        // been passed on. It also runs without mutex_, because the callback leads into the queue.
        report(50);
        {
            std::lock_guard lock(mutex_);
            started_.push_back(job.input);
            ++running_;
            // A high-water mark: two overlapping runs would leave 2 here even if both had ended
            // before the test looked.
            maxRunning_ = std::max(maxRunning_, running_);
            jobs_.push_back(job);
            // A copy, because report() calls it later from the test's thread. A second run of the
            // same input replaces the first one's callback.
            reporters_[job.input] = report;
        }
        changed_.notify_all();
        std::unique_lock lock(mutex_);
        // A stop request ends this wait too, without being part of the predicate. An input
        // released before its run began passes straight through.
        changed_.wait(lock, cancel, [&] { return released_.contains(job.input); });
        --running_;
        // Tested before the failures, so an input that was both released and cancelled still ends
        // as killed.
        if (cancel.stop_requested()) return fail("ffmpeg: killed");
        if (auto f = failures_.find(job.input); f != failures_.end()) return fail(f->second);
        // Most tests name folders such as "/out" only as text; where no such folder exists,
        // nothing is written.
        if (std::filesystem::is_directory(job.names.dir)) testsupport::writeFile(job.names.videoPath(), "");
        return Converted{{job.names.videoPath(), ""}, job.input.ends_with(".mp4")};
    }

    // An empty `failure` means success. The text is stored under the same lock as the release, so
    // a run that wakes up finds both.
    void release(const std::string& input, std::string failure = "") {
        {
            std::lock_guard lock(mutex_);
            if (!failure.empty()) failures_[input] = std::move(failure);
            released_.insert(input);
        }
        changed_.notify_all();
    }

    // Waits (bounded) until `n` runs have started.
    bool waitStarted(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return started_.size() >= n; });
    }

    // Reports a percentage for a running input, as the watcher thread would.
    void report(const std::string& input, double percent) {
        // Copied out under the lock and called after it, so queue code doesn't run with mutex_
        // held. at() throws for an input that has not started.
        std::function<void(double)> reporter;
        {
            std::lock_guard lock(mutex_);
            reporter = reporters_.at(input);
        }
        reporter(percent);
    }

    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<ConversionJob> jobs() {
        std::lock_guard lock(mutex_);
        return jobs_;
    }
    int maxRunning() {
        std::lock_guard lock(mutex_);
        return maxRunning_;
    }

private:
    // Guards all the fields below, which the queue's threads and the test's thread both use.
    std::mutex mutex_;
    // The _any variant is needed for the wait that takes a stop token. Runs and waitStarted()
    // share it, hence notify_all at each change.
    std::condition_variable_any changed_;
    std::vector<std::string> started_;
    std::vector<ConversionJob> jobs_;
    // Entries stay for the engine's lifetime, so a second run of a released input doesn't block.
    std::set<std::string> released_;
    std::map<std::string, std::string> failures_;
    std::map<std::string, std::function<void(double)>> reporters_;
    int running_ = 0;
    int maxRunning_ = 0;
};

// Owns everything the hooks touch. `mutex` guards the recorded calls, the threads and the clock,
// since hooks and test code may use them from different threads.
struct QueueFixture {
    FakeEngine engine;
    std::mutex mutex;
    std::condition_variable idleCv;
    std::vector<QueueSummary> idles;
    std::vector<std::string> failures;  // "name more"
    std::vector<std::string> mismatches;
    std::vector<std::jthread> threads;
    // Moves only through advance(), which makes elapsed and remaining times exact numbers.
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
    // Declared last and so destroyed first, while the engine and the mutex its hooks refer to
    // still exist.
    std::unique_ptr<ConversionQueue> queue;

    QueueFixture() {
        QueueHooks hooks;
        hooks.engine = [this](std::stop_token cancel, const ConversionJob& job,
                              const std::function<void(double)>& report) { return engine.run(cancel, job, report); };
        // The thread is kept, not detached, so that the destructor can join it before the
        // fixture's members go.
        hooks.startThread = [this](std::function<void()> task) {
            std::lock_guard lock(mutex);
            threads.emplace_back(std::move(task));
        };
        hooks.now = [this] {
            std::lock_guard lock(mutex);
            return clock;
        };
        // Each observer checks that the queue already shows what it is told.
        hooks.started = [this](const ConversionItem& item) { expectRecorded(item, ItemState::Converting); };
        // Passes the item's own state, so the check is that the list agrees with the hook
        // whichever way the item ended.
        hooks.ended = [this](const ConversionItem& item) { expectRecorded(item, item.state); };
        hooks.failed = [this](const ConversionItem& item, bool more) {
            std::lock_guard lock(mutex);
            failures.push_back(item.path + (more ? " more" : " last"));
        };
        hooks.idle = [this](const QueueSummary& s) {
            std::lock_guard lock(mutex);
            idles.push_back(s);
            idleCv.notify_all();
        };
        queue = std::make_unique<ConversionQueue>(std::move(hooks));
    }

    // The order matters: cancelling first frees a run still blocked in the engine, which would
    // otherwise keep the join waiting forever.
    ~QueueFixture() {
        queue->cancelAll();
        std::vector<std::jthread> running;
        {
            // The lock covers only the move. Ending tasks take the same mutex in their hooks, so
            // joining with it held would deadlock.
            std::lock_guard lock(mutex);
            running = std::move(threads);
        }
        running.clear();  // joins
        EXPECT_EQ(mismatches, std::vector<std::string>{});
    }

    void note(std::string what) {
        std::lock_guard lock(mutex);
        mismatches.push_back(std::move(what));
    }

    // Looks the row up afresh by id; a row that is gone counts as a mismatch just as a wrong state
    // does. Findings are collected and asserted once, in the destructor.
    void expectRecorded(const ConversionItem& item, ItemState state) {
        auto now = queue->item(item.id);
        if (!now || now->state != state) note("hook before state for " + item.path);
    }

    // `n` counts idle calls since the fixture was made: a second batch needs waitIdle(2), as
    // waitIdle(1) would return at once.
    bool waitIdle(std::size_t n) {
        std::unique_lock lock(mutex);
        return idleCv.wait_for(lock, kLimit, [&] { return idles.size() >= n; });
    }

    // Derives the base name from the path: in "/v/a.mkv" the last slash is at 2, leaving "a.mkv",
    // and the text before its last dot is "a". A path without a slash is used whole, because npos
    // + 1 is 0.
    std::vector<std::int64_t> add(std::vector<std::string> inputs, std::string outputDir = "/out") {
        std::vector<ConversionQueue::Source> sources;
        for (auto& in : inputs) {
            std::string base = in.substr(in.rfind('/') + 1);
            base = base.substr(0, base.rfind('.'));
            sources.emplace_back(ConversionJob{in, outputDir, base, false});
        }
        return queue->enqueue(std::move(sources));
    }

    // Puts the whole list in one string, in row order, such as "a.mkv:done b.mkv:failed". One
    // comparison then also catches missing, extra or misplaced rows.
    std::string states() {
        std::string out;
        for (const auto& item : queue->items())
            out += (out.empty() ? "" : " ") + item.path.substr(item.path.rfind('/') + 1) + ":" +
                   std::string(stateName(item.state));
        return out;
    }

    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex);
        clock += d;
    }
};

}  // namespace

TEST(ConversionQueue, RunsItemsInOrderOneAtATime) {
    QueueFixture f;
    auto ids = f.add({"/v/a.mkv", "/v/b.mkv"});
    // a.mkv is not released yet, so this second batch surely joins the running one. That is why a
    // single idle call later counts three done.
    f.add({"/v/c.mkv"});
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
    ASSERT_TRUE(f.engine.waitStarted(1));
    EXPECT_EQ(f.states(), "a.mkv:converting b.mkv:waiting c.mkv:waiting");
    for (const char* in : {"/v/a.mkv", "/v/b.mkv", "/v/c.mkv"}) f.engine.release(in);
    ASSERT_TRUE(f.waitIdle(1));
    EXPECT_EQ(f.engine.started(), (std::vector<std::string>{"/v/a.mkv", "/v/b.mkv", "/v/c.mkv"}));
    EXPECT_EQ(f.engine.maxRunning(), 1);
    EXPECT_EQ(f.states(), "a.mkv:done b.mkv:done c.mkv:done");
    EXPECT_EQ(f.queue->items()[0].videoPath, "/out/a.mp4");
    EXPECT_EQ(f.idles[0].done, 3);

    // A new batch joins the ended rows: they stay until the person clears them.
    f.add({"/v/d.mkv"});
    // The fourth start of the whole test, which is d.mkv.
    ASSERT_TRUE(f.engine.waitStarted(4));
    EXPECT_EQ(f.states(), "a.mkv:done b.mkv:done c.mkv:done d.mkv:converting");
    f.engine.release("/v/d.mkv");
    ASSERT_TRUE(f.waitIdle(2));
    // With nothing running, cancelAll() clears the ended rows as well.
    f.queue->cancelAll();
    EXPECT_EQ(f.states(), "");
}

TEST(ConversionQueue, EachItemKeepsTheFolderAndPresetItWasAddedWith) {
    QueueFixture f;
    // Enqueued directly, since add() gives a batch one folder and no hardware flag. The two jobs
    // differ in both, so a setting shared across the queue would show up.
    f.queue->enqueue({ConversionJob{"/v/a.mkv", "/one", "a", true}, ConversionJob{"/v/b.mkv", "/two", "b", false}});
    // Releasing before the run has started is fine, because the engine remembers it.
    f.engine.release("/v/a.mkv");
    f.engine.release("/v/b.mkv");
    ASSERT_TRUE(f.waitIdle(1));
    auto jobs = f.engine.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].outputDir, "/one");
    EXPECT_TRUE(jobs[0].useHardware);
    EXPECT_EQ(jobs[1].outputDir, "/two");
    EXPECT_FALSE(jobs[1].useHardware);
}

TEST(ConversionQueue, CancelStopsTheRunningItemAndRemovesAWaitingOne) {
    QueueFixture f;
    auto ids = f.add({"/v/a.mkv", "/v/b.mkv", "/v/c.mkv"});
    ASSERT_TRUE(f.engine.waitStarted(1));

    ASSERT_TRUE(f.queue->cancel(ids[1]));  // waiting: leaves the list, never runs
    EXPECT_EQ(f.states(), "a.mkv:converting c.mkv:waiting");
    ASSERT_TRUE(f.queue->cancel(ids[0]));  // running: the engine is stopped, the next one starts
    // Cancelling only asks the engine to stop. The second start shows that a.mkv's run has ended,
    // so its row can be checked.
    ASSERT_TRUE(f.engine.waitStarted(2));
    EXPECT_EQ(f.states(), "a.mkv:cancelled c.mkv:converting");
    // The row carries the queue's own message, not the engine's "ffmpeg: killed".
    EXPECT_EQ(f.queue->item(ids[0])->error, ConversionQueue::kCancelledMessage);

    auto unknown = f.queue->cancel(99);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "no conversion with id 99");

    f.engine.release("/v/c.mkv");
    ASSERT_TRUE(f.waitIdle(1));
    EXPECT_EQ(f.engine.started(), (std::vector<std::string>{"/v/a.mkv", "/v/c.mkv"}));
    // Two items were cancelled but one is counted: b.mkv was removed before it ran.
    EXPECT_EQ(f.idles[0].cancelled, 1);
    EXPECT_EQ(f.idles[0].done, 1);
    ASSERT_TRUE(f.queue->cancel(ids[0]));  // an ended row is dismissed
    EXPECT_EQ(f.states(), "c.mkv:done");
}

TEST(ConversionQueue, CancelAllEmptiesTheQueueAndStopAllCancelsWhatWaits) {
    QueueFixture f;
    f.add({"/v/a.mkv", "/v/b.mkv"});
    ASSERT_TRUE(f.engine.waitStarted(1));
    f.queue->cancelAll();
    ASSERT_TRUE(f.waitIdle(1));
    // The running item keeps a row as cancelled, while the waiting one is gone.
    EXPECT_EQ(f.states(), "a.mkv:cancelled");
    EXPECT_EQ(f.engine.started().size(), 1u);

    // At quit, waiting items stay in the list as cancelled and nothing more starts.
    f.add({"/v/c.mkv", "/v/d.mkv"});
    // Starts so far are a.mkv and c.mkv, as b.mkv never ran; d.mkv is still waiting when stopAll()
    // is called.
    ASSERT_TRUE(f.engine.waitStarted(2));
    f.queue->stopAll();
    ASSERT_TRUE(f.waitIdle(2));
    EXPECT_EQ(f.states(), "a.mkv:cancelled c.mkv:cancelled d.mkv:cancelled");
    EXPECT_EQ(f.engine.started().size(), 2u);
    // After stopAll() a new item no longer makes the queue busy.
    f.add({"/v/e.mkv"});
    EXPECT_FALSE(f.queue->busy());
}

TEST(ConversionQueue, AFailureMovesOnToTheNextItem) {
    QueueFixture f;
    f.add({"/v/a.mkv", "/v/b.mkv"});
    f.engine.release("/v/a.mkv", "ffmpeg: exit status 1\nInvalid data found");
    f.engine.release("/v/b.mkv", "ffprobe: no streams");
    ASSERT_TRUE(f.waitIdle(1));
    EXPECT_EQ(f.states(), "a.mkv:failed b.mkv:failed");
    EXPECT_EQ(f.queue->items()[0].error, "ffmpeg: exit status 1\nInvalid data found");
    // Only the failure with work left behind it is told on its own; the last one ends the run.
    EXPECT_EQ(f.failures, (std::vector<std::string>{"/v/a.mkv more", "/v/b.mkv last"}));
    EXPECT_EQ(f.idles[0].failed, 2);
    // The summary names the last failure by file name alone, while the failed hook's item has the
    // full path.
    EXPECT_EQ(f.idles[0].lastName, "b.mkv");
    EXPECT_EQ(f.idles[0].lastError, "ffprobe: no streams");
}

TEST(ConversionQueue, TheSameSourceIntoTheSameFolderIsRefusedWhileItWaitsOrRuns) {
    QueueFixture f;
    f.add({"/v/a.mkv", "/v/b.mkv"});
    ASSERT_TRUE(f.engine.waitStarted(1));
    // Running, waiting, the same path spelled differently, and twice in one batch.
    f.add({"/v/a.mkv", "/v/./b.mkv", "/v/c.mkv", "/v/c.mkv"});
    // The refused sources get failed rows in their place in the batch. "/v/./b.mkv" matches the
    // waiting "/v/b.mkv", and of the two c.mkv entries the first is accepted.
    EXPECT_EQ(f.states(), "a.mkv:converting b.mkv:waiting a.mkv:failed b.mkv:failed c.mkv:waiting c.mkv:failed");
    EXPECT_EQ(f.queue->items()[2].error, ConversionQueue::kDuplicateMessage);
    // Into another folder it is a different job.
    f.add({"/v/a.mkv"}, "/elsewhere");
    EXPECT_EQ(f.queue->items().back().state, ItemState::Waiting);

    // The trailing slash makes no difference: "/out/" is the same folder as "/out".
    auto refused = f.queue->enqueueOne({"/v/a.mkv", "/out/", "a", false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), ConversionQueue::kDuplicateMessage);
    // Two rows from the first batch, four from the second and one for the other folder make 7.
    EXPECT_EQ(f.queue->items().size(), 7u);  // the one-file refusal adds no row

    // Release goes by input path, so "/v/a.mkv" frees both its run into "/out" and the one into
    // "/elsewhere".
    for (const char* in : {"/v/a.mkv", "/v/b.mkv", "/v/c.mkv"}) f.engine.release(in);
    ASSERT_TRUE(f.waitIdle(1));
    // Once it has ended, the same file may be queued again.
    EXPECT_TRUE(f.queue->enqueueOne({"/v/a.mkv", "/out", "a", false}));
}

TEST(ConversionQueue, RejectedSourcesGetAFailedRowAndTheOthersGoOn) {
    QueueFixture f;
    // One id comes back for each source, the rejected one included.
    auto ids = f.queue->enqueue({Rejected{"/v/notes.txt", "not a video file"}, ConversionJob{"/v/a.mkv", "/out", "a"}});
    EXPECT_EQ(ids.size(), 2u);
    f.engine.release("/v/a.mkv");
    ASSERT_TRUE(f.waitIdle(1));
    EXPECT_EQ(f.states(), "notes.txt:failed a.mkv:done");
    EXPECT_EQ(f.queue->items()[0].error, "not a video file");
    EXPECT_EQ(f.idles[0].failed, 0);  // a refused source is no conversion that failed
}

TEST(ConversionQueue, TimeLeftIsKnownAfterFiveSecondsAndCountsDown) {
    QueueFixture f;
    f.add({"/v/a.mkv"});
    // The clock may move only after the run has begun, or the run could take the later time as its
    // start.
    ASSERT_TRUE(f.engine.waitStarted(1));
    // 50 % at once: too early to say.
    auto item = f.queue->items()[0];
    EXPECT_DOUBLE_EQ(item.progress, 50);
    EXPECT_FALSE(item.remainingSeconds);
    EXPECT_TRUE(toJson(item).at("remaining_seconds").is_null());

    f.advance(std::chrono::seconds(10));
    // 25 % took 10 s, so the other 75 % take 10 * 75 / 25 = 30 s. The report is lower than the
    // earlier 50 %, and the estimate follows the newest one.
    f.engine.report("/v/a.mkv", 25);  // a quarter in 10 s: 30 s to go
    item = f.queue->items()[0];
    EXPECT_DOUBLE_EQ(item.elapsedSeconds, 10);
    ASSERT_TRUE(item.remainingSeconds);
    EXPECT_DOUBLE_EQ(*item.remainingSeconds, 30);
    f.advance(std::chrono::seconds(4));  // no new percentage: the estimate counts down
    // 30 - 4 = 26. Working it out anew from 25 % at 14 s would give 42, so the estimate is held
    // from the last report.
    EXPECT_DOUBLE_EQ(*f.queue->items()[0].remainingSeconds, 26);
    EXPECT_DOUBLE_EQ(toJson(f.queue->items()[0]).at("remaining_seconds").as_double(), 26);

    f.engine.release("/v/a.mkv");
    ASSERT_TRUE(f.waitIdle(1));
    item = f.queue->items()[0];
    EXPECT_FALSE(item.remainingSeconds);
    // 10 + 4 seconds; an ended item keeps its elapsed time but has no estimate.
    EXPECT_DOUBLE_EQ(item.elapsedSeconds, 14);
}

TEST(ConversionQueue, WithoutAThreadTheItemFailsAndTheNextOneTries) {
    int attempts = 0;
    QueueHooks hooks;
    hooks.engine = [](std::stop_token, const ConversionJob&, const std::function<void(double)>&) -> Result<Converted> {
        return Converted{};
    };
    // Throws what std::jthread throws when the system can't give it a thread; the task is dropped
    // without running.
    hooks.startThread = [&attempts](std::function<void()>) {
        ++attempts;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    std::vector<QueueSummary> idles;
    // No lock is needed, as no thread ever starts and the hook runs inside enqueue().
    hooks.idle = [&](const QueueSummary& s) { idles.push_back(s); };
    ConversionQueue queue(std::move(hooks));
    queue.enqueue({ConversionJob{"/v/a.mkv", "/out", "a"}, ConversionJob{"/v/b.mkv", "/out", "b"}});
    // Both attempts are over when enqueue() returns: the first failure leads straight on to the
    // second item.
    EXPECT_EQ(attempts, 2);
    auto items = queue.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].state, ItemState::Failed);
    // The part after the colon is the system's own text for the error code.
    EXPECT_EQ(items[0].error, "start conversion task: Resource temporarily unavailable");
    EXPECT_FALSE(queue.busy());
    ASSERT_EQ(idles.size(), 1u);
    EXPECT_EQ(idles[0].failed, 2);
}

// Names are given when an item is added and held until it ends; a name taken on disk while
// an item waited is passed over when it starts; the row names the file written.
TEST(ConversionQueue, EveryItemGetsANameNoFileAndNoOtherItemHolds) {
    // Declared before the fixture, so it outlives the threads whose engine runs write into it.
    testsupport::TempDir dir;
    const std::string d = dir.path();
    testsupport::writeFile(dir / "holiday.mp4", "user's");
    // A subtitle file alone is enough to make the name "song" count as taken.
    testsupport::writeFile(dir / "song.vtt", "user's");
    QueueFixture f;
    // Names given here: "trip", "trip (2)" for the second source of that name, "holiday (2)" and
    // "song (2)", the last two because of the files on disk.
    auto ids = f.add({"/v/trip.mkv", "/w/trip.avi", "/v/holiday.mkv", "/v/song.mkv"}, d);
    ASSERT_TRUE(f.engine.waitStarted(1));
    // A removed item's name is free again; one taken on disk while an item waits is not.
    ASSERT_TRUE(f.queue->cancel(ids[1]));
    // Gets the "trip (2)" that the cancelled item gave up.
    f.add({"/x/trip.mov"}, d);
    // Takes the name the waiting holiday.mkv holds, so at its start it moves on to "holiday (3)".
    testsupport::writeFile(dir / "holiday (2).vtt", "user's");
    for (const char* in : {"/v/trip.mkv", "/v/holiday.mkv", "/v/song.mkv", "/x/trip.mov"}) f.engine.release(in);
    ASSERT_TRUE(f.waitIdle(1));
    std::vector<std::string> rows;
    for (const auto& item : f.queue->items())
        if (item.state == ItemState::Done) rows.push_back(item.videoPath.substr(d.size() + 1));
    EXPECT_EQ(rows, (std::vector<std::string>{"trip.mp4", "holiday (3).mp4", "song (2).mp4", "trip (2).mp4"}));

    // The same source again once its first run has ended: the files on disk count.
    f.queue->enqueueOne({.input = "/v/trip.mkv", .outputDir = d});
    // Needs no new release, as the engine still has this input as released. "trip.mp4" and "trip
    // (2).mp4" are on disk by now, which leaves "trip (3)".
    ASSERT_TRUE(f.waitIdle(2));

    std::vector<std::string> stems;
    for (const auto& job : f.engine.jobs()) stems.push_back(job.names.stem());
    EXPECT_EQ(stems, (std::vector<std::string>{"trip", "holiday (3)", "song (2)", "trip (2)", "trip (3)"}));
    EXPECT_EQ(f.queue->items().back().videoPath, dir / "trip (3).mp4");
    // The engine writes empty files, so the old content shows that these were not written over.
    EXPECT_EQ(testsupport::readFile(dir / "holiday.mp4"), "user's");
    EXPECT_EQ(testsupport::readFile(dir / "song.vtt"), "user's");
}
