// The cut rule as a table: key frames in, segments out.
#include "server/cut_list.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vidmora::server {
namespace {

// Only the starts are listed, because each segment runs up to the next start and the durations
// follow from that.
struct CutCase {
    const char* what;
    std::vector<double> keyframes;
    double end;
    std::vector<double> starts;  // expected segment starts; the last segment ends at `end`
};

// The table pins a target of six seconds and a shortest length of two. From each cut, the next one
// is the key frame nearest to six seconds later, and the end of the file competes with the key
// frames. A cut that would leave less than two seconds on either side is not made.
TEST(CutAtKeyframes, CutsNearTheTargetNeverShortExceptAShortFile) {
    // In the row with 5.5 and 7, the first target is 6, so 5.5 wins by 0.5 against 1. The next
    // target is 11.5, where 12.9 is nearer than 13.2. From 12.9 the target is 18.9, and the end at
    // 20 closes the last segment. With key frames up to 12 and an end at 13, a cut at 12 would
    // leave one second, and 13 is nearer to the target than 10.
    const std::vector<CutCase> cases{
        {"two-second GOPs", {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}, 21, {0, 6, 12, 18}},
        {"short tail joins the last segment", {0, 6, 12}, 13, {0, 6}},
        {"a slightly long last segment beats a cut farther off", {0, 2, 4, 6, 8, 10, 12}, 13, {0, 6}},
        {"a cut nearer the target beats the end", {0, 6, 12, 15}, 19, {0, 6, 12}},
        {"tail of exactly the shortest length", {0, 6, 12}, 14, {0, 6, 12}},
        {"nearest to the target, either side", {0, 5.5, 7, 12.9, 13.2}, 20, {0, 5.5, 12.9}},
        {"a tie goes to the earlier", {0, 5, 7, 12, 14}, 20, {0, 5, 12}},
        {"a cut under the shortest length is passed over", {0, 1.9, 9, 10.9, 16}, 22, {0, 9, 16}},
        {"long GOPs give long segments", {0, 10, 20}, 30, {0, 10, 20}},
        {"one key frame", {0}, 5, {0}},
        {"a file shorter than the shortest segment", {0, 0.5, 1}, 1.5, {0}},
        {"times not from zero, out of order, repeated", {31.4, 43.4, 37.4, 37.4, 49.4}, 51.4, {31.4, 37.4, 43.4, 49.4}},
        {"key frames at or after the end are ignored", {0, 6, 12, 18}, 12.5, {0, 6}},
        {"the first cut is the first key frame, not zero", {0.5, 6.5}, 14, {0.5, 6.5}},
        {"negative times (an edit list before a key frame)", {-0.08, 5.92}, 12, {-0.08, 5.92}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.what);
        const CutList cuts = cutAtKeyframes(c.keyframes, c.end);
        ASSERT_EQ(cuts.size(), c.starts.size());
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            EXPECT_NEAR(cuts[i].start, c.starts[i], 1e-6) << i;
            // The expected length is taken from the returned starts, so rounding in a start does
            // not count as an error in the duration.
            const double next = i + 1 < cuts.size() ? cuts[i + 1].start : c.end;
            // Whole microseconds: what a playlist prints is what was computed.
            EXPECT_DOUBLE_EQ(cuts[i].duration, std::round((next - cuts[i].start) * 1e6) / 1e6) << i;
        }
    }
}

// Rounding each duration on its own could let the sum drift away from the true span over a long
// file. The total is therefore compared in whole microseconds, with no tolerance.
TEST(CutAtKeyframes, DurationsAddUpExactlyOverALongIrregularFile) {
    std::vector<double> keyframes;
    // The remainder stays below 4.1, so the gaps between key frames run from 0.8 to just under 4.9
    // seconds.
    for (double t = 0.041708; t < 7200; t += 0.8 + std::fmod(t * 7.3, 4.1)) keyframes.push_back(t);
    const double end = 7200.123456;
    const CutList cuts = cutAtKeyframes(keyframes, end);
    long long micros = 0;
    for (const Cut& c : cuts) {
        micros += std::llround(c.duration * 1e6);
        EXPECT_GE(c.duration, 2.0);
        // With gaps below 4.9 seconds, a segment can overshoot the six-second target by no more
        // than one gap.
        EXPECT_LE(c.duration, 6.0 + 4.9);
    }
    EXPECT_EQ(micros, std::llround((end - keyframes.front()) * 1e6));
}

TEST(CutAtKeyframes, NoKeyFramesBeforeTheEndGiveNoCuts) {
    EXPECT_TRUE(cutAtKeyframes({}, 10).empty());
    EXPECT_TRUE(cutAtKeyframes({10, 12}, 10).empty());
    // NaN compares false with everything, so a plain test for times at or after the end would let
    // it through.
    EXPECT_TRUE(cutAtKeyframes({NAN, INFINITY}, 10).empty());
}

// Pieces are one second long. Each reads from the latest key frame that lies at least
// kSoundPreroll before its start, or from the first video cut when there is none.
TEST(SoundCuts, EvenPiecesOverTheVideoSpanEachReadFromAKeyFrameAMomentBefore) {
    struct Case {
        const char* what;
        CutList video;
        std::vector<double> keyframes;  // as an index gives them
        std::vector<double> starts, readFrom;
        double lastDuration;
    };
    // In the first row the span is 10.3 seconds. The 0.3 left after ten pieces is too short to
    // stand alone, so the last piece lasts 1.3. The piece at 2 reads from 0, because the key frame
    // at 2 gives it no pre-roll.
    const std::vector<Case> cases{
        {"pieces tile the span, a short tail joins the last; a piece starting on a key frame reads "
         "from the one before",
         {{0, 6}, {6, 4.3}},
         {0, 2, 4, 6, 8},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {0, 0, 0, 2, 2, 4, 4, 6, 6, 8},
         1.3},
        {"a key frame the pre-roll before a piece counts; one nearer does not",
         {{0, 4}},
         {0, 1 - kSoundPreroll, 2.05 - kSoundPreroll},
         {0, 1, 2, 3},
         {0, 1 - kSoundPreroll, 1 - kSoundPreroll, 2.05 - kSoundPreroll},
         1},
        {"times not from zero; index order, repeats, key frames outside the span and NaN ignored",
         {{1.4, 4}, {5.4, 2.1}},
         {5.4, NAN, 1.4, 0.2, 5.4, 7.5, 9},
         {1.4, 2.4, 3.4, 4.4, 5.4, 6.4},
         {1.4, 1.4, 1.4, 1.4, 1.4, 5.4},
         1.1},
        {"no key frames given: all from the first cut", {{1, 2.4}}, {}, {1, 2}, {1, 1}, 1.4},
        {"a short file is one piece", {{0.5, 0.7}}, {0.5}, {0.5}, {0.5}, 0.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CutList pieces = soundCuts(c.video, c.keyframes);
        ASSERT_EQ(pieces.size(), c.starts.size());
        double sum = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_NEAR(pieces[i].start, c.starts[i], 1e-9) << i;
            EXPECT_NEAR(readFrom(pieces[i]), c.readFrom[i], 1e-9) << i;
            sum += pieces[i].duration;
        }
        EXPECT_NEAR(pieces.back().duration, c.lastDuration, 1e-9);
        // The pieces must cover the video span with nothing lost or counted twice, or sound and
        // picture would end apart.
        EXPECT_NEAR(sum, c.video.back().start + c.video.back().duration - c.video.front().start, 1e-9);
    }
    // Without video cuts there is no span to fill, whatever key frames are given.
    EXPECT_TRUE(soundCuts({}, {0, 1}).empty());
}

}  // namespace
}  // namespace vidmora::server
