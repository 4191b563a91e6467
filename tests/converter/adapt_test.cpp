/*
 * Describes sources as plain data, with no media files, and checks what adaptSource derives from
 * them: stream maps, video filters, colour tags, rate limits and the subtitle stream to use. The
 * adapt helper passes a target together with the limits that limitsOf gives for it. Filters and
 * rate limits stay apart from the preset's own until conversionArgs joins them, and the hardware
 * test follows them that far. Expected values are whole argument strings, so order counts as much
 * as content.
 */
#include "converter/adapt.h"
#include "converter/conversion.h"

#include <gtest/gtest.h>

#include <functional>

namespace conv = vidmora::converter;

namespace {

// Both rates are set alike, so they never disagree in a stream built here; a test that needs a
// conflict changes averageFrameRate afterwards.
conv::VideoStream video(int index, int w, int h, conv::Rational rate = {25, 1}) {
    return {.index = index, .codec = "h264", .width = w, .height = h, .frameRate = rate, .averageFrameRate = rate};
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string j;
    // The separator depends on j having text, so empty elements at the front leave no separator
    // behind.
    for (const auto& s : v) j += (j.empty() ? "" : std::string(sep)) + s;
    return j;
}

vidmora::Result<conv::Adaptation> adapt(const conv::SourceInfo& source,
                                        const conv::Target& target = conv::kDeviceTarget) {
    // The limits are taken from the same target that is passed along, so the two cannot contradict
    // each other.
    return conv::adaptSource(source, target, conv::limitsOf(target));
}

// The adaptation's output arguments in the order the command line puts them.
std::string outputArgs(const conv::Adaptation& a) {
    auto all = a.outputArgs;
    all.insert(all.end(), a.rateLimits.begin(), a.rateLimits.end());
    return join(all, " ");
}

// The rate caps of H.264 level 4.0 in High profile. A source with real video gets them even when
// it needs no filter; one with audio alone does not.
const std::string kVbv = "-maxrate 25000k -bufsize 31250k";
// The space at the end lets this stand directly before kVbv in an expected string.
const std::string kToBt709 = "-color_primaries bt709 -color_trc bt709 -colorspace bt709 ";

}  // namespace

TEST(Adapt, WhatEachSourceGets) {
    struct Case {
        std::string what;
        conv::SourceInfo source;
        std::string maps, filters, outputArgs;
        // The index of the stream in the source file, not its place among the subtitles: the third
        // subtitle stream below is expected as 4.
        std::optional<int> subtitle;
    };
    const conv::AudioStream stereo{1, "aac", 2, false};
    // The frame rate is halved only where size and rate together pass the level. 1920x1080 is 120
    // x 68 = 8160 macroblocks; at 60 a second that is 489600, over the cap of 245760, and at 30 it
    // is 244800, just under. 1280x720 is 3600 macroblocks, 216000 a second at 60, so it keeps its
    // rate.
    Case cases[] = {
        {"fits as it is", {.video = {video(0, 1280, 720)}, .audio = {stereo}}, "-map 0:0 -map 0:1", "", kVbv, {}},
        {"odd size", {.video = {video(0, 719, 405)}}, "-map 0:0", "scale=718:404", kVbv, {}},
        {"4K at 30", {.video = {video(0, 3840, 2160, {30, 1})}}, "-map 0:0", "scale=1920:1080", kVbv, {}},
        {"1440p at 60: smaller and half the rate",
         {.video = {video(0, 2560, 1440, {60, 1})}},
         "-map 0:0",
         "scale=1920:1080,fps=30/1",
         kVbv,
         {}},
        {"1080p at 59.94", {.video = {video(0, 1920, 1080, {60000, 1001})}}, "-map 0:0", "fps=30000/1001", kVbv, {}},
        {"720p keeps 60", {.video = {video(0, 1280, 720, {60, 1})}}, "-map 0:0", "", kVbv, {}},
        {"portrait 4K phone, stored rotated",
         {.video = {[] {
              auto v = video(0, 3840, 2160, {30, 1});
              // A quarter turn makes the 3840x2160 picture 2160x3840 when shown. ffmpeg turns it
              // before the filters run, so the scale has to name the upright size, 1080:1920.
              v.rotation = -90;
              return v;
          }()}},
         "-map 0:0",
         "scale=1080:1920",
         kVbv,
         {}},
        // ffmpeg reads a 1000/1 base rate of a browser recording as the average, which fits.
        {"timestamp-artefact base rate",
         {.video = {[] {
              auto v = video(0, 1920, 1080, {1000, 1});
              v.averageFrameRate = {30, 1};
              return v;
          }()}},
         "-map 0:0",
         "",
         kVbv,
         {}},
        {"interlaced 576i",
         {.video = {[] {
              auto v = video(0, 720, 576);
              // ffprobe's mark for interlaced video with the top field first. send_frame gives one
              // frame for each frame read, so the rate of 25 is unchanged and needs no fps filter.
              v.fieldOrder = "tt";
              return v;
          }()}},
         "-map 0:0",
         "bwdif=mode=send_frame:parity=auto:deint=interlaced",
         kVbv,
         {}},
        {"progressive flag",
         {.video = {[] {
              auto v = video(0, 720, 576);
              v.fieldOrder = "progressive";
              return v;
          }()}},
         "-map 0:0",
         "",
         kVbv,
         {}},
        {"HLG phone video",
         {.video = {[] {
              auto v = video(0, 1920, 1080, {30, 1});
              // This transfer is an HDR one, so the expected chain has a tonemap step, which the
              // BT.2020 row without HDR lacks.
              v.colorTransfer = "arib-std-b67";
              v.colorPrimaries = "bt2020";
              v.colorSpace = "bt2020nc";
              return v;
          }()}},
         "-map 0:0",
         "zscale=tin=arib-std-b67:pin=bt2020:min=bt2020nc:rin=limited:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
         "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p",
         kToBt709 + kVbv,
         {}},
        {"BT.2020 without HDR",
         {.video = {[] {
              auto v = video(0, 1280, 720);
              v.colorPrimaries = "bt2020";
              // colorSpace is left unset here, yet the expected filter names min=bt2020nc: the
              // missing matrix has to be filled in for zscale.
              v.colorTransfer = "bt2020-10";
              return v;
          }()}},
         "-map 0:0",
         "zscale=tin=bt2020-10:pin=bt2020:min=bt2020nc:rin=limited:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709:t="
         "bt709:m=bt709:r=tv,format=yuv420p",
         kToBt709 + kVbv,
         {}},
        {"cover art first, default audio second",
         {.video = {[] {
                        auto v = video(0, 1400, 1400);
                        // Cover art counts as a video stream in the file but must be passed over,
                        // so stream 1 is mapped. For audio the default flag decides: stream 3 wins
                        // although stream 2 comes first and has more channels.
                        v.attachedPicture = true;
                        return v;
                    }(),
                    video(1, 640, 360)},
          .audio = {{2, "aac", 6, false}, {3, "aac", 2, true}}},
         "-map 0:1 -map 0:3",
         "",
         kVbv,
         {}},
        {"both audio tracks default: the first",
         {.video = {video(0, 640, 360)}, .audio = {{1, "aac", 2, true}, {2, "ac3", 6, true}}},
         "-map 0:0 -map 0:1",
         "",
         kVbv,
         {}},
        {"audio only besides cover art",
         {.video = {[] {
              auto v = video(0, 600, 600);
              // With the picture passed over no video is left, so the row expects neither a video
              // map nor rate limits.
              v.attachedPicture = true;
              return v;
          }()},
          .audio = {stereo}},
         "-map 0:1",
         "",
         "",
         {}},
        {"picture subtitles before a text track",
         {.video = {video(0, 640, 360)},
          .subtitles = {{2, "dvd_subtitle"}, {3, "hdmv_pgs_subtitle"}, {4, "subrip"}, {5, "ass"}}},
         "-map 0:0",
         "",
         kVbv,
         4},
        {"only picture subtitles",
         {.video = {video(0, 640, 360)}, .subtitles = {{2, "hdmv_pgs_subtitle"}}},
         "-map 0:0",
         "",
         kVbv,
         {}},
        // Matroska's WebVTT, which this ffmpeg cannot name, read from its packets.
        {"S_TEXT/WEBVTT",
         {.video = {video(0, 640, 360)}, .subtitles = {{2, "unknown", "S_TEXT/USF"}, {3, "unknown", "S_TEXT/WEBVTT"}}},
         "-map 0:0",
         "",
         kVbv,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = adapt(c.source);
        // ASSERT returns from the whole test, so a source that is refused here leaves the later
        // rows unchecked.
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(join(got->maps, " "), c.maps);
        EXPECT_EQ(join(got->videoFilters, ","), c.filters);
        EXPECT_EQ(outputArgs(*got), c.outputArgs);
        EXPECT_EQ(got->subtitle ? std::optional<int>(got->subtitle->index) : std::nullopt, c.subtitle);
        // Whatever is changed is said in the log.
        if (!c.filters.empty()) {
            EXPECT_FALSE(got->notes.empty());
        }
    }
}

TEST(Adapt, HardwarePresetGetsTheSameLimitsAndItsUploadLast) {
    // The groups are given by position: video, audio, output, arguments before the input, and the
    // encoder's own filters. The target keeps its default, which must lead to the same caps as
    // kDeviceTarget.
    conv::Preset hw{{"-c:v", "h264_vaapi", "-profile:v", "high", "-level", "40", "-b:v", "5M"},
                    {},
                    {},
                    {},
                    {"format=nv12", "hwupload"}};
    // The encoder's filters join the chain where the command line is made.
    auto chainAndRates = [&](const conv::SourceInfo& source) {
        auto got = adapt(source, hw.target);
        EXPECT_TRUE(got);
        auto args = conv::conversionArgs("in.mkv", "P", hw, *got, "out.mp4");
        std::vector<std::string> chain, rates;
        // Stops one short of the end, so that args[i + 1] exists for an option in the last place
        // looked at.
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            // Collects each -vf, so a second one would show in the comparison. ffmpeg uses only
            // the last one given for a stream, which would drop the scaling or the upload.
            if (args[i] == "-vf") chain.push_back(args[i + 1]);
            if (args[i] == "-maxrate" || args[i] == "-bufsize") rates.insert(rates.end(), {args[i], args[i + 1]});
        }
        return std::pair{join(chain, " "), join(rates, " ")};
    };
    auto [chain, rates] = chainAndRates({.video = {video(0, 3840, 2160, {60, 1})}});
    EXPECT_EQ(chain, "scale=1920:1080,fps=30/1,format=nv12,hwupload");
    EXPECT_EQ(rates, kVbv);

    // A chain of the encoder's own even when the source needs nothing; a preset's own VBV is kept.
    hw.VideoArgs.insert(hw.VideoArgs.end(), {"-maxrate", "8M"});
    std::tie(chain, rates) = chainAndRates({.video = {video(0, 640, 360)}});
    EXPECT_EQ(chain, "format=nv12,hwupload");
    // The preset's -maxrate keeps out both adapted values: no -bufsize is added beside it.
    EXPECT_EQ(rates, "-maxrate 8M");
}

TEST(Adapt, LevelLimitsFollowTheTargetsLevelAndProfile) {
    auto limits = conv::limitsOf(conv::DefaultPreset().target);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->maxFrameMacroblocks, 8192);
    EXPECT_EQ(limits->maxMacroblocksPerSecond, 245760);
    EXPECT_EQ(limits->maxBitrateKbps, 25000);  // 20 Mbit/s x 1.25 for High
    EXPECT_EQ(limits->maxBufferKbits, 31250);

    const conv::Target main31Target{.profile = "main", .level = 31};
    auto main31 = conv::limitsOf(main31Target);
    ASSERT_TRUE(main31);
    // Main profile does not get the 1.25 factor of High, so the plain 14000 of level 3.1 stands.
    EXPECT_EQ(main31->maxBitrateKbps, 14000);
    EXPECT_EQ(main31->boxLong, 1280);
    auto got = adapt({.video = {video(0, 1920, 1080, {30, 1})}}, {.profile = "", .level = 31});
    ASSERT_TRUE(got);
    // 1280x720 is 3600 macroblocks, and 30 frames of them make 108000 a second, exactly what level
    // 3.1 allows, so no fps filter follows.
    EXPECT_EQ(join(got->videoFilters, ","), "scale=1280:720");

    // A level the table does not know: nothing is capped, only odd sizes mended.
    got = adapt({.video = {video(0, 3841, 2160, {60, 1})}}, {.profile = "high", .level = 0});
    ASSERT_TRUE(got);
    // Only the odd width changes, from 3841 to 3840; neither the size nor the 60 frames a second
    // is brought down.
    EXPECT_EQ(join(got->videoFilters, ","), "scale=3840:2160");
    EXPECT_TRUE(got->outputArgs.empty() && got->rateLimits.empty());
}

TEST(Adapt, NothingToConvertIsAnError) {
    // A subtitle stream alone does not count as something to convert.
    auto got = adapt({.subtitles = {{0, "subrip"}}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "nothing to convert: the source has no video or audio stream");
}

TEST(Adapt, SubtitlesThatCannotBecomeWebVttSayWhatTheyAre) {
    struct Case {
        std::vector<conv::SubtitleStream> subtitles;
        std::string note;
    } cases[] = {
        {{{2, "dvd_subtitle"}}, "no WebVTT: the subtitles are pictures (dvd_subtitle), which WebVTT cannot carry"},
        {{{2, "unknown", "S_TEXT/USF"}}, "no WebVTT: a subtitle stream ffmpeg cannot read (codec id S_TEXT/USF)"},
        {{{2, "unknown"}}, "no WebVTT: a subtitle stream ffmpeg cannot read (codec id unknown)"},
    };
    for (const auto& c : cases) {
        auto got = adapt({.video = {video(0, 640, 360)}, .subtitles = c.subtitles});
        // An unusable subtitle is no failure: the adaptation succeeds without one, and a note
        // gives the reason.
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->subtitle);
        // Other notes may stand beside this one, so the list is searched for the exact text.
        EXPECT_NE(std::find(got->notes.begin(), got->notes.end(), c.note), got->notes.end()) << join(got->notes, "\n");
    }
}
