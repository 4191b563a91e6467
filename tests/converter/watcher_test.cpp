/*
 * Exercises the following of ffmpeg's progress text at three levels: reading the last out_time_ms
 * value, turning successive texts into percentages, and the timed loop around both. Tables drive
 * the first two as plain function calls. The loop gets a real file, a short period and stop
 * tokens, and runs on its own thread. Its reports arrive on that thread, so the fixture gathers
 * them under a mutex that the test thread takes as well.
 */
#include "converter/watcher.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

namespace conv = vidmora::converter;
using namespace std::chrono_literals;

namespace {

// Both keys carry the same number because ffmpeg writes microseconds under out_time_ms too:
// block("1000000") stands for one second of output.
std::string block(std::string_view outTime) {
    return "frame=10\nfps=25.0\nout_time_us=" + std::string(outTime) + "\nout_time_ms=" + std::string(outTime) +
           "\nout_time=00:00:00.400000\nprogress=continue\n";
}

// The watcher must never see a half-written file here, so a new text replaces the old in one step.
void replaceFile(const std::string& path, std::string_view text) {
    fixtures::writeFile(path + ".new", text);
    // The temporary lies beside the target because a rename replaces a file in one step only
    // within one filesystem.
    std::filesystem::rename(path + ".new", path);
}

}  // namespace

TEST(ProgressParse, LastNumericMatchWins) {
    // A result of -1 means no number was found. A later N/A does not erase an earlier number, the
    // key also counts inside a longer word, and digits beyond the 64-bit range saturate at the
    // maximum.
    struct Case {
        std::string text;
        std::int64_t want;
    } cases[] = {
        {"", -1},
        {"frame=1\nprogress=continue\n", -1},
        {block("1000000") + block("2000000"), 2000000},
        {block("1500000") + block("N/A"), 1500000},  // a non-numeric value is no match
        {"out_time_ms=N/A\n", -1},
        {"out_time_ms=", -1},
        {"out_time_ms=42", 42},  // a block cut off mid-write still counts
        {"out_time_ms=7x\n", 7},
        {"xout_time_ms=5\nout_time_ms=\n", 5},
        {"out_time_ms=99999999999999999999999\n", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(conv::parseProgressOutTimeMs(c.text), c.want) << c.text;
}

// Successive ticks of one watcher: each row is the file's text at a tick and what is reported.
TEST(ProgressParse, TicksReportOnlyNewCappedPercentages) {
    struct Tick {
        std::string fileText;
        std::optional<double> reported;
    };
    struct Case {
        const char* name;
        double durationSeconds;
        std::vector<Tick> ticks;
    } cases[] = {
        {"half of four seconds", 4, {{block("1000000") + block("2000000"), 50.0}}},
        {"nothing written yet", 4, {{"", std::nullopt}, {"frame=0\n", std::nullopt}, {block("400000"), 10.0}}},
        {"repeats are not reported",
         4,
         {{block("1000000"), 25.0}, {block("1000000") + block("1000000"), std::nullopt}, {block("3000000"), 75.0}}},
        {"past the end is capped and reported once",
         2,
         {{block("1900000"), 95.0}, {block("2500000"), 100.0}, {block("2600000"), std::nullopt}}},
        {"zero duration stands in as one second",
         0,
         {{block("500000"), 50.0}, {block("1000000"), 100.0}, {block("9000000"), std::nullopt}}},
        {"negative duration likewise", -3, {{block("250000"), 25.0}}},
    };
    for (const auto& c : cases) {
        // Microseconds, to match out_time_ms: 4 s gives 4e6, of which 400000 is 10 %. Zero and
        // negative durations become 1 s first, which keeps the divisor positive.
        double micros = conv::usableDurationSeconds(c.durationSeconds) * 1e6;
        // Starts below 0 so that the first percentage counts as new.
        double last = -1;
        for (size_t i = 0; i < c.ticks.size(); ++i) {
            auto report = conv::progressToReport(c.ticks[i].fileText, micros, last);
            // An ASSERT, because the check below dereferences the expected value, which is valid
            // only when both sides agree.
            ASSERT_EQ(report.has_value(), c.ticks[i].reported.has_value()) << c.name << ", tick " << i;
            if (report) {
                EXPECT_DOUBLE_EQ(report->percent, *c.ticks[i].reported) << c.name << ", tick " << i;
                // Carried to the next tick. Left at -1, the second text that stands at 1000000
                // would report 25 % again.
                last = report->percent;
            }
        }
    }
    // NaN fails every ordered comparison, so a plain "<= 0" test would let it through.
    EXPECT_EQ(conv::usableDurationSeconds(std::numeric_limits<double>::quiet_NaN()), 1.0);
}

class Watcher : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in declaration
    // order.
    std::string file = dir / "progress";
    std::mutex mutex;
    std::vector<double> reports;
    // Captures this, so the watcher thread must end before the fixture does. The threads are
    // locals of the test bodies and join when those return.
    conv::ProgressCallback record = [this](double p) {
        std::lock_guard lock(mutex);
        reports.push_back(p);
    };
    // Returns a copy, so the lock is not held while a test compares the values.
    std::vector<double> seen() {
        std::lock_guard lock(mutex);
        return reports;
    }
    // Polls for at most 200 * 10 ms, about two seconds, and gives false if fewer than n reports
    // have come by then.
    bool waitForReports(size_t n) {
        for (int i = 0; i < 200; ++i) {
            if (seen().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(Watcher, FollowsTheGrowingFileUntilStopped) {
    fixtures::writeFile(file, "");
    std::stop_source stop;
    // 4e6 microseconds is a source of 4 s, so the texts below stand for 25 % and 75 %. The empty
    // first token can never be cancelled; only stop ends this loop.
    std::jthread watcher([&] { conv::watchProgress({}, stop.get_token(), file, 4e6, record, 20ms); });

    // Three periods, long enough for the loop to have looked at the empty file.
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(seen().empty());  // an empty file reports nothing
    replaceFile(file, block("1000000"));
    // Each report is awaited before the file changes again; otherwise one tick could find the 75 %
    // text at once and 25 % would never be reported.
    ASSERT_TRUE(waitForReports(1));
    replaceFile(file, block("1000000") + block("3000000"));
    ASSERT_TRUE(waitForReports(2));

    auto begun = std::chrono::steady_clock::now();
    stop.request_stop();
    watcher.join();
    // Ten periods of slack: a stop request has to end the loop promptly.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 200ms);
    EXPECT_EQ(seen(), (std::vector<double>{25, 75}));
}

TEST_F(Watcher, EndsOnCancellationAndToleratesAMissingFileOrCallback) {
    std::stop_source cancel;
    std::atomic<bool> done{false};
    std::jthread watcher([&] {
        // Here the first token, for cancellation, ends the loop and the stop token is the empty
        // one.
        auto stats = conv::watchProgress(cancel.get_token(), {}, dir / "missing", 1e6, record, 10ms);
        // Ticks are counted even though the file can never be read.
        EXPECT_GT(stats.ticks, 0);
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    cancel.request_stop();
    watcher.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(seen().empty());

    fixtures::writeFile(file, block("500000"));
    std::stop_source stop;
    std::jthread quiet([&] { conv::watchProgress({}, stop.get_token(), file, 1e6, {}, 10ms); });
    std::this_thread::sleep_for(40ms);
    // Has to come before the end of the scope, where the jthread's destructor joins and would
    // otherwise wait for a loop nobody stopped.
    stop.request_stop();
}

TEST_F(Watcher, FirstTickComesOnePeriodAfterTheStart) {
    fixtures::writeFile(file, block("500000"));
    std::stop_source stop;
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point firstReport;
    // firstReport is written on this thread without a lock; that is sound because the test reads
    // it only after join, which orders the two accesses.
    std::jthread watcher([&] {
        conv::watchProgress(
            {}, stop.get_token(), file, 1e6,
            [&](double) {
                // Keeps the time of the first call only; a default time_point means no report yet.
                if (firstReport == std::chrono::steady_clock::time_point{})
                    firstReport = std::chrono::steady_clock::now();
            },
            150ms);
    });
    // Spans the ticks due at about 150 ms and 300 ms, which leaves room for a late first one.
    std::this_thread::sleep_for(400ms);
    stop.request_stop();
    watcher.join();
    ASSERT_NE(firstReport, std::chrono::steady_clock::time_point{});
    // started is taken before the thread exists, so start-up delay only makes the difference
    // larger. The 5 ms below the period is tolerance for timing.
    EXPECT_GE(firstReport - started, 145ms);
}
