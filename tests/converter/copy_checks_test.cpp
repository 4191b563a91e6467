#include "converter/copy_checks.h"

#include <gtest/gtest.h>

namespace conv = vidmora::converter;

TEST(CopyChecks, SamplesKeyFramesSpreadFromTheStartToTheEnd) {
    auto args = conv::frameSampleArgs("in.ts", 3, 1.4, 16.0);
    auto at = [&](std::string_view option) { return *(std::find(args.begin(), args.end(), option) + 1); };
    EXPECT_EQ(at("-select_streams"), "3");
    EXPECT_EQ(at("-skip_frame"), "nokey");
    // Eight windows of 2 s, the last one ending where the file does (1.4 + 16).
    EXPECT_EQ(at("-read_intervals"), "1.400%+2,3.400%+2,5.400%+2,7.400%+2,9.400%+2,11.400%+2,13.400%+2,15.400%+2");
    EXPECT_EQ(args.back(), "./in.ts");
    // Without a duration, only the beginning can be looked at.
    auto unknown = conv::frameSampleArgs("/v/in.h264", 0, 0, std::nullopt);
    EXPECT_EQ(*(std::find(unknown.begin(), unknown.end(), "-read_intervals") + 1), "0.000%+2");
}

TEST(CopyChecks, APictureThatChangesOnTheWayIsNamed) {
    const conv::VideoStream v{.index = 0, .codec = "h264", .pixelFormat = "yuv420p", .width = 1280, .height = 720};
    // ffprobe adds ",side_data," to frames that carry some, and an empty line after them.
    const auto frames = conv::parseSampledFrames("1280,720,yuv420p,side_data,\n\n1280,720,yuv420p\nN/A\n");
    EXPECT_EQ(frames, (std::vector<conv::SampledFrame>{{1280, 720, "yuv420p"}, {1280, 720, "yuv420p"}}));
    struct Case {
        std::vector<conv::SampledFrame> frames;
        std::string change;
    } cases[] = {
        {frames, ""},
        {{}, ""},
        {{{1280, 720, "yuv420p"}, {1920, 1080, "yuv420p"}},
         "the picture size changes within the file (1280x720, then 1920x1080)"},
        {{{1280, 720, "yuv420p10le"}}, "the pixel format changes within the file (yuv420p, then yuv420p10le)"},
    };
    for (const auto& c : cases) EXPECT_EQ(conv::pictureChange(v, c.frames), c.change);
}
