/*
 * Checks how ffmpeg's progress text becomes percentages, from the pure functions up to the running
 * watcher. The first tests feed strings to the parser and pass its result, with the last reported
 * percentage, to the rule that decides what is reported. The next drives the incremental file
 * reader through appends, truncation, replacement and removal with one state carried across the
 * steps. The fixture tests run the watcher on a second thread against a temporary file, collect
 * its reports under a mutex and end it through a stop token.
 */
#include "converter/watcher.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace conv = vidmora::converter;
using namespace std::chrono_literals;

namespace {

// Both numeric fields carry the same count of microseconds: over four seconds, "1000000" is 25
// percent. The out_time line stays fixed, so a reader that used it would fail the expectations.
std::string block(std::string_view outTime) {
    return "frame=10\nfps=25.0\nout_time_us=" + std::string(outTime) + "\nout_time_ms=" + std::string(outTime) +
           "\nout_time=00:00:00.400000\nprogress=continue\n";
}

// The rename puts a different, complete file under the same name in one step, so a concurrent
// reader never meets a half-written replacement.
void replaceFile(const std::string& path, std::string_view text) {
    fixtures::writeFile(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
}

// The explicit flush brings a failed open or write to light here; the stream's destructor would
// drop the error silently.
void appendToFile(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot append to " + path);
}

}  // namespace

// The key may match in the middle of a line, and a later key without digits does not displace an
// earlier value, hence 5 for the "xout_time_ms=5" row. Too many digits saturate instead of
// wrapping.
TEST(ProgressParse, LastNumericMatchWins) {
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
    // An empty optional means the tick must report nothing.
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
        double micros = conv::usableDurationSeconds(c.durationSeconds) * 1e6;
        // Below every percentage, so nothing counts as reported yet.
        double last = -1;
        for (size_t i = 0; i < c.ticks.size(); ++i) {
            auto report = conv::progressToReport(conv::parseProgressOutTimeMs(c.ticks[i].fileText), micros, last);
            // Must be fatal: the comparison below dereferences the expected value.
            ASSERT_EQ(report.has_value(), c.ticks[i].reported.has_value()) << c.name << ", tick " << i;
            if (report) {
                EXPECT_DOUBLE_EQ(report->percent, *c.ticks[i].reported) << c.name << ", tick " << i;
                // Moves only on a report. With a two-second duration, 2500000 is capped to 100,
                // and 2600000, capped to 100 as well, is then no news.
                last = report->percent;
            }
        }
    }
    // NaN fails every ordered comparison, so a plain "not positive" test would let it through.
    EXPECT_EQ(conv::usableDurationSeconds(std::numeric_limits<double>::quiet_NaN()), 1.0);
}

// Successive reads of one progress file as ffmpeg (or something else) changes it: each read
// takes only the bytes added since the last one, and a line waits until its end is written.
TEST(ProgressFile, ReadsOnlyWhatWasAddedSinceTheLastRead) {
    enum class Change { Append, Truncate, Replace, Remove };
    // The text's size doubles as the expected number of bytes read. The replacement is 198 bytes
    // after a 99-byte file, so by size alone it would pass for an append and only half would be
    // read.
    struct Step {
        const char* what;
        Change change;
        std::string text;
        std::int64_t outTime;
    } steps[] = {
        {"no file yet", Change::Remove, "", -1},
        {"an empty file", Change::Truncate, "", -1},
        {"a line cut mid-value", Change::Append, "frame=10\nout_time_ms=15", -1},
        {"its end", Change::Append, "00000\nprogress=continue\n", 1500000},
        {"nothing new", Change::Append, "", 1500000},
        {"a whole block", Change::Append, block("2000000"), 2000000},
        {"no value in the new lines", Change::Append, "out_time_ms=N/A\nprogress=continue\n", 2000000},
        {"truncated and written again", Change::Truncate, block("500000"), 500000},
        {"replaced by another file", Change::Replace, block("700000") + block("800000"), 800000},
        {"a line longer than any of ffmpeg's", Change::Append, std::string(10000, 'x') + "out_time_ms=900000", 800000},
        {"its end", Change::Append, "\n", 900000},
        {"removed", Change::Remove, "", 900000},
    };
    fixtures::TempDir dir;
    const std::string file = dir / "progress";
    conv::ProgressFileState state;
    for (const auto& step : steps) {
        switch (step.change) {
            case Change::Append:
                appendToFile(file, step.text);
                break;
            case Change::Truncate:
                fixtures::writeFile(file, step.text);
                break;
            case Change::Replace:
                replaceFile(file, step.text);
                break;
            case Change::Remove:
                std::filesystem::remove(file);
                break;
        }
        // The counter runs on across truncation and replacement, so each step is judged by its
        // difference.
        const std::uint64_t before = state.bytesRead;
        conv::readNewProgress(file, state);
        EXPECT_EQ(state.outTime, step.outTime) << step.what;
        EXPECT_EQ(state.bytesRead - before, step.text.size()) << step.what;
        // The unfinished line kept between reads is bounded even after 10000 filler bytes, yet its
        // tail must survive for 900000 to appear once the line ends.
        EXPECT_LE(state.partialLine.size(), 4096u) << step.what;
    }
}

class Watcher : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    // Initialised from dir, which must therefore be declared first.
    std::string file = dir / "progress";
    std::mutex mutex;
    std::vector<double> reports;
    conv::ProgressCallback record = [this](double p) {
        std::lock_guard lock(mutex);
        reports.push_back(p);
    };
    // Returns a copy, so callers can inspect it without holding the lock.
    std::vector<double> seen() {
        std::lock_guard lock(mutex);
        return reports;
    }
    // Polls for about two seconds at most, then gives up with false.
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
    std::jthread watcher([&] { conv::watchProgress({}, stop.get_token(), file, 4e6, record, 20ms); });

    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(seen().empty());  // an empty file reports nothing
    appendToFile(file, block("1000000"));
    ASSERT_TRUE(waitForReports(1));
    // Written in two pieces, a tick or two apart: the cut "out_time_ms=30" is never reported.
    const std::string next = block("3000000");
    // The key is 12 characters long, so 14 keeps just the first two digits of the value.
    const size_t cut = next.find("out_time_ms=") + 14;
    appendToFile(file, next.substr(0, cut));
    std::this_thread::sleep_for(50ms);
    appendToFile(file, next.substr(cut));
    ASSERT_TRUE(waitForReports(2));
    replaceFile(file, block("4000000"));
    ASSERT_TRUE(waitForReports(3));

    auto begun = std::chrono::steady_clock::now();
    stop.request_stop();
    watcher.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 200ms);
    // Exact equality also rules out duplicates and any report from the cut value.
    EXPECT_EQ(seen(), (std::vector<double>{25, 75, 100}));
}

TEST_F(Watcher, EndsOnCancellationAndToleratesAMissingFileOrCallback) {
    std::stop_source cancel;
    std::atomic<bool> done{false};
    std::jthread watcher([&] {
        auto stats = conv::watchProgress(cancel.get_token(), {}, dir / "missing", 1e6, record, 10ms);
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
    // The file holds 50 percent to report, so the empty callback is really exercised. The thread
    // is declared after the stop source and so is joined before that is destroyed.
    std::jthread quiet([&] { conv::watchProgress({}, stop.get_token(), file, 1e6, {}, 10ms); });
    std::this_thread::sleep_for(40ms);
    stop.request_stop();
}

TEST_F(Watcher, FirstTickComesOnePeriodAfterTheStart) {
    fixtures::writeFile(file, block("500000"));
    std::stop_source stop;
    // Taken before the thread exists, so a slow thread start can only lengthen the measured delay.
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point firstReport;
    std::jthread watcher([&] {
        conv::watchProgress(
            {}, stop.get_token(), file, 1e6,
            [&](double) {
                // The default time point marks "no report yet"; later reports leave the first time
                // alone.
                if (firstReport == std::chrono::steady_clock::time_point{})
                    firstReport = std::chrono::steady_clock::now();
            },
            150ms);
    });
    std::this_thread::sleep_for(400ms);
    stop.request_stop();
    // Joining makes the unlocked read of firstReport below well defined.
    watcher.join();
    ASSERT_NE(firstReport, std::chrono::steady_clock::time_point{});
    // Five milliseconds of slack under the 150ms period.
    EXPECT_GE(firstReport - started, 145ms);
}
