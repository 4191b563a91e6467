/*
 * Holds the ffmpeg argument lists of the presets to literal lists, token by token and in order, so
 * an added, dropped or moved argument fails here. The second test then spoils one returned preset
 * and asks for another, which must come back unharmed.
 */
#include "converter/preset.h"

#include "converter/hardware_encoder.h"

#include <gtest/gtest.h>

namespace conv = vidmora::converter;
using Args = std::vector<std::string>;

TEST(Preset, SoftwareAndHardwareArgumentLists) {
    const Args audio{"-c:a", "aac", "-profile:a", "aac_low", "-b:a", "192k", "-ar", "48000", "-ac", "2"};
    const Args mux{"-movflags", "+faststart", "-avoid_negative_ts", "disabled", "-write_tmcd", "0", "-y"};

    auto sw = conv::DefaultPreset();
    EXPECT_EQ(sw.VideoArgs, (Args{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "high", "-level", "4.0",
                                  "-preset", "medium", "-crf", "20"}));
    EXPECT_EQ(sw.AudioArgs, audio);
    EXPECT_EQ(sw.MuxArgs, mux);

    EXPECT_TRUE(sw.InputArgs.empty() && sw.EncoderFilters.empty());

#ifdef __APPLE__
    auto hw = *conv::HardwarePreset();
    EXPECT_EQ(hw.VideoArgs, (Args{"-c:v", "h264_videotoolbox", "-profile:v", "high", "-level", "4.0", "-b:v", "5M",
                                  "-pix_fmt", "yuv420p", "-allow_sw", "1"}));
    EXPECT_EQ(hw.AudioArgs, audio);
    EXPECT_EQ(hw.MuxArgs, mux);
    EXPECT_TRUE(hw.InputArgs.empty() && hw.EncoderFilters.empty());
#endif  // elsewhere the hardware preset is the probed encoder's (HardwareEncoderChoice)
}

TEST(Preset, EachCallGivesItsOwnLists) {
    auto a = conv::DefaultPreset();
    a.VideoArgs.clear();
    a.AudioArgs.push_back("-extra");
    auto b = conv::DefaultPreset();
    // Twelve is the six option and value pairs the first test spells out for video, ten the five
    // for audio. Lists shared between calls would give 0 and 11 here.
    EXPECT_EQ(b.VideoArgs.size(), 12u);
    EXPECT_EQ(b.AudioArgs.size(), 10u);
}
