/*
 * Checks the time stamp's format, and that lines logged from several threads at once come out
 * whole, by sending the log into a pipe.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

TEST(Log, StampIsLocalDateAndTimeWithSlashes) {
    // The stamp is in local time, so the zone is fixed to make the text predictable.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(vidmora::logTimestamp(0), "1970/01/01 00:00:00 ");
    EXPECT_EQ(vidmora::logTimestamp(1700000000), "2023/11/14 22:13:20 ");
}

TEST(Log, ConcurrentLinesNeverInterleave) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    vidmora::setLogFileDescriptor(fds[1]);
    std::string captured;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) captured.append(buf, static_cast<size_t>(n));
    });
    {
        // The threads are joined at the end of this block, so every line is written before the log
        // is pointed elsewhere.
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < 200; ++i) vidmora::logf("[test] writer={} line={} {}", t, i, std::string(300, 'x'));
            });
        }
    }
    vidmora::setLogFileDescriptor(STDERR_FILENO);
    // Closing the last write end lets the reader's loop finish.
    close(fds[1]);
    reader.join();
    close(fds[0]);

    std::istringstream lines(captured);
    std::string line;
    int count = 0;
    const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[test\] writer=\d line=\d+ x{300})");
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(std::regex_match(line, shape)) << line.substr(0, 80);
    }
    // Four writers with 200 lines each.
    EXPECT_EQ(count, 800);
}
