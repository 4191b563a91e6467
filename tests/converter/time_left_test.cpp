/*
 * Checks the remaining-time estimate, the real-time factor and the texts made from both, on plain
 * numbers with no clock involved, so the expected values are fixed.
 */
#include "converter/time_left.h"

#include <gtest/gtest.h>

using namespace vidmora::converter;

TEST(TimeLeft, KnownAfterFiveSecondsAtThePaceSoFar) {
    struct Case {
        double elapsed, percent;
        std::optional<double> left;
    };
    // The estimate is elapsed * (100 - percent) / percent: 10 s at 25 % leaves 10 * 75 / 25 = 30
    // s. Past 100 % the answer stays 0 and does not turn negative.
    for (const Case& c : {
             Case{4.9, 50, std::nullopt},  // too early, however far it got
             Case{5, 0, std::nullopt},     // no position yet
             Case{10, 25, 30.0},
             Case{60, 50, 60.0},
             Case{8, 100, 0.0},
             Case{8, 120, 0.0},
         }) {
        EXPECT_EQ(remainingSeconds(c.elapsed, c.percent), c.left) << c.elapsed << " s at " << c.percent << " %";
    }
    // 30 s of a 2-minute source in 10 s: four times real time.
    EXPECT_DOUBLE_EQ(realTimeFactor(10, 25, 120), 3.0);
    // A zero elapsed time or a zero duration gives 0, not infinity.
    EXPECT_DOUBLE_EQ(realTimeFactor(0, 25, 120), 0);
    EXPECT_DOUBLE_EQ(realTimeFactor(10, 25, 0), 0);
}

TEST(TimeLeft, SaidTheWayPeopleSayIt) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Minutes round to the nearest, so 3:40 says 4 min and 59:40 becomes an hour. From an hour on
    // the steps are five minutes: 83 min says 1 h 25 min, 121 min says 2 h.
    for (const Case& c : {
             Case{0, "less than a minute left"},
             Case{59.4, "less than a minute left"},
             Case{60, "about 1 min left"},
             Case{4 * 60 + 10, "about 4 min left"},
             Case{3 * 60 + 40, "about 4 min left"},
             Case{59 * 60 + 40, "about 1 h left"},
             Case{80 * 60, "about 1 h 20 min left"},
             Case{83 * 60, "about 1 h 25 min left"},
             Case{121 * 60, "about 2 h left"},
         }) {
        EXPECT_EQ(timeLeftText(c.seconds), c.text) << c.seconds;
    }
    EXPECT_EQ(realTimeText(2.345), "2.3× real time");
    EXPECT_EQ(realTimeText(0.5), "0.5× real time");
}
