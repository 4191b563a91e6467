// Codec strings from the bytes of real codec configurations, and the plan rule that uses them.
#include "server/codec_string.h"

#include "server/stream_index.h"

#include <gtest/gtest.h>

namespace vidmora::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The picture size and rate are fixed because a VP9 level can be worked out from them when there
// are no configuration bytes. A level of -99 is FFmpeg's value for an unknown level. The index is
// 0 until a caller such as indexOf sets another.
converter::VideoStream video(std::string codec, std::string profile = "", int level = -99) {
    converter::VideoStream v;
    v.index = 0;
    v.codec = std::move(codec);
    v.profile = std::move(profile);
    v.level = level;
    v.width = 1920;
    v.height = 1080;
    v.frameRate = {24, 1};
    v.pixelFormat = "yuv420p";
    return v;
}

// Where configuration bytes are given, the string must come from them. The profile name and level
// of the stream serve only as a fallback: "Constrained Baseline" at level 30 gives 42401E, since
// 30 is 1E in hex.
TEST(CodecString, VideoFromTheStreamsOwnConfiguration) {
    struct Case {
        const char* what;
        converter::VideoStream stream;
        Bytes extradata;
        std::string expected;
    };
    // In avcC the three bytes after the version are printed as hex: 64 00 0b gives 64000B. In
    // hvcC, byte 0x22 holds the high tier bit and profile 2, the compatibility bits 20 00 00 00
    // are printed in reverse order as 4, and 0x96 is level 150. Trailing zero constraint bytes are
    // dropped, which leaves B0. In av1C, 0x0d is profile 0 with level 13, and the two top bits of
    // 0xcc mean high tier and 10 bits.
    const std::vector<Case> cases{
        // What x264 writes into MP4 (avcC) and MPEG-TS (Annex-B parameter sets): High, level 1.1.
        {"avcC",
         video("h264", "High", 11),
         {0x01, 0x64, 0x00, 0x0b, 0xff, 0xe1, 0x00, 0x19, 0x67, 0x64},
         "avc1.64000B"},
        {"Annex-B SPS after an AUD",
         video("h264", "High", 11),
         {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x67, 0x64, 0x00, 0x0b, 0xac, 0, 0, 1, 0x68, 0xeb},
         "avc1.64000B"},
        {"constraint flags kept", video("h264"), {0x01, 0x42, 0xc0, 0x1e}, "avc1.42C01E"},
        {"h264 without configuration", video("h264", "Constrained Baseline", 30), {}, "avc1.42401E"},
        // hvcC of Main, level 3.1, progressive and frame-only constraint flags.
        {"hvcC",
         video("hevc", "Main", 93),
         {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5d, 0xf0},
         "hvc1.1.6.L93.90"},
        {"hvcC Main 10 high tier",
         video("hevc", "Main 10", 150),
         {0x01, 0x22, 0x20, 0x00, 0x00, 0x00, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0xf0},
         "hvc1.2.4.H150.B0"},
        // An SPS whose profile bytes hold 00 00 03: the escape byte is not part of them.
        {"HEVC Annex-B SPS with an escape",
         video("hevc", "Main", 93),
         {0,    0,    0,    1,    0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00,
          0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x5d},
         "hvc1.1.6.L93.90"},
        {"av1C", video("av1", "Main"), {0x81, 0x08, 0x0c, 0x00}, "av01.0.08M.08"},
        {"av1C 10-bit high tier", video("av1", "Main"), {0x81, 0x0d, 0xcc, 0x00}, "av01.0.13H.10"},
        {"vp9 level from picture size and rate", video("vp9", "Profile 0"), {}, "vp09.00.40.08"},
        {"no codec string for MPEG-4 Part 2", video("mpeg4", "Simple Profile", 1), {}, ""},
    };
    // An empty expected string means that the codec has no string to offer. The label names the
    // failing row, as all rows share this line.
    for (const Case& c : cases) EXPECT_EQ(videoCodecString(c.stream, c.extradata), c.expected) << c.what;
}

// AAC needs the profile to pick the number after mp4a.40, while the other codecs named here have
// one string each. DTS and PCM give an empty string.
TEST(CodecString, AudioByCodecAndProfile) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"aac", "LC", "mp4a.40.2"},
        {"aac", "HE-AAC", "mp4a.40.5"},
        {"aac", "HE-AACv2", "mp4a.40.29"},
        {"mp3", "", "mp4a.40.34"},
        {"ac3", "", "ac-3"},
        {"eac3", "", "ec-3"},
        {"opus", "", "opus"},
        {"flac", "", "fLaC"},
        {"dts", "DTS-HD MA", ""},
        {"pcm_s16le", "", ""},
    };
    for (const auto& [codec, profile, expected] : cases) {
        converter::AudioStream a;
        a.codec = codec;
        a.profile = profile;
        EXPECT_EQ(audioCodecString(a), expected) << codec << " " << profile;
    }
}

// The offset before the colon and the text column after the bytes must both be left out. The text
// column holds letters such as d and B that would pass for hex digits, and the short second line
// has only six bytes before its padding. The result is 16 + 6 = 22 bytes.
TEST(CodecString, HexDumpOfFfprobe) {
    EXPECT_EQ(parseHexDump("\n00000000: 0164 000b ffe1 0019 6764 000b acd9 428d  .d......gd....B.\n"
                           "00000010: 9601 0006 68eb                           ....h.\n"),
              (Bytes{0x01, 0x64, 0x00, 0x0b, 0xff, 0xe1, 0x00, 0x19, 0x67, 0x64, 0x00,
                     0x0b, 0xac, 0xd9, 0x42, 0x8d, 0x96, 0x01, 0x00, 0x06, 0x68, 0xeb}));
    EXPECT_TRUE(parseHexDump("").empty());
}

// One counter numbers the video streams and then the audio streams, as a file numbers its streams.
// With one video stream the first audio stream is therefore 1, with two it is 2, and the plan
// tokens below use these numbers.
StreamIndex indexOf(std::vector<std::string> videoCodecs, std::vector<std::pair<std::string, bool>> audio) {
    StreamIndex index;
    int n = 0;
    for (auto& codec : videoCodecs) {
        auto v = video(std::move(codec));
        v.index = n++;
        index.source.video.push_back(v);
    }
    for (auto& [codec, isDefault] : audio) {
        converter::AudioStream a;
        a.index = n++;
        a.codec = codec;
        a.isDefault = isDefault;
        index.source.audio.push_back(a);
    }
    return index;
}

// In a token, v0c.a1t means that video stream 0 is copied and audio stream 1 is encoded. A stream
// is copied only when its codec is in the caller's list and fMP4 can carry it; failing either, it
// is encoded.
TEST(ChoosePlan, CopiesWhatTheBrowserPlaysAndFmp4CarriesTranscodesTheRest) {
    const std::vector<std::string> chromium{"h264", "vp9", "av1"}, chromiumAudio{"aac", "opus", "flac", "mp3"};
    const std::vector<std::string> safari{"h264", "hevc"}, safariAudio{"aac", "ac3", "eac3"};
    struct Case {
        const char* what;
        StreamIndex index;
        std::vector<std::string> video, audio;
        // Empty leaves the choice to choosePlan. A value is the stream's index in the file, not
        // its place among the audio tracks: 2 means the second audio track when there is one video
        // stream.
        std::optional<int> track;
        std::string token;
    };
    // For example, with aac as stream 1 and a default ac3 as stream 2, the default wins although
    // aac could have been copied. Chromium's list lacks ac3, so the token is v0c.a2t.
    const std::vector<Case> cases{
        {"AC-3 film in Chromium: only the sound is encoded",
         indexOf({"h264"}, {{"ac3", true}}),
         chromium,
         chromiumAudio,
         {},
         "v0c.a1t"},
        {"the same in Safari: both copied", indexOf({"h264"}, {{"ac3", true}}), safari, safariAudio, {}, "v0c.a1c"},
        {"HEVC in Chromium", indexOf({"hevc"}, {{"aac", true}}), chromium, chromiumAudio, {}, "v0t.a1c"},
        {"HEVC in Safari", indexOf({"hevc"}, {{"aac", true}}), safari, safariAudio, {}, "v0c.a1c"},
        {"a codec fMP4 cannot carry is encoded even when listed",
         indexOf({"mpeg4"}, {{"pcm_s16le", true}}),
         {"mpeg4"},
         {"pcm_s16le"},
         {},
         "v0t.a1t"},
        {"nothing listed: everything encoded", indexOf({"h264"}, {{"aac", false}}), {}, {}, {}, "v0t.a1t"},
        {"the default audio track first",
         indexOf({"h264"}, {{"aac", false}, {"ac3", true}}),
         chromium,
         chromiumAudio,
         {},
         "v0c.a2t"},
        {"else the first",
         indexOf({"h264"}, {{"opus", false}, {"ac3", false}}),
         chromium,
         chromiumAudio,
         {},
         "v0c.a1c"},
        {"the track asked for", indexOf({"h264"}, {{"aac", true}, {"ac3", false}}), chromium, chromiumAudio, 2,
         "v0c.a2t"},
        {"no audio", indexOf({"h264"}, {}), chromium, chromiumAudio, {}, "v0c.a-"},
    };
    for (const Case& c : cases) {
        auto plan = choosePlan(c.index, c.video, c.audio, c.track);
        ASSERT_TRUE(plan) << c.what << ": " << plan.error().message;
        EXPECT_EQ(planToken(*plan), c.token) << c.what;
        // The two functions must agree: a plan that choosePlan hands out may not be refused when
        // it comes back as a token.
        EXPECT_FALSE(planProblem(c.index, *plan)) << c.what;
    }

    // The index holds only streams 0 and 1. A track that is asked for but absent is an error, not
    // a reason to fall back to the default track.
    auto missing = choosePlan(indexOf({"h264"}, {{"aac", true}}), chromium, chromiumAudio, 7);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404u);
    EXPECT_EQ(missing.error().message, "audio track not found");
    // Without a video stream there is no plan at all, even though the audio could be copied.
    auto silent = choosePlan(indexOf({}, {{"aac", true}}), chromium, chromiumAudio, {});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().status, 422u);
}

// Tokens are cache keys: each plan has one spelling, and nothing else parses.
TEST(PlanToken, OneSpellingPerPlan) {
    // These cover a missing audio stream, a missing video stream, and 9999, the largest index that
    // parses.
    for (std::string_view good : {"v0c.a1t", "v12t.a-", "v-.a3c", "v9999c.a0c"}) {
        auto plan = parsePlanToken(good);
        ASSERT_TRUE(plan) << good;
        EXPECT_EQ(planToken(*plan), good);
    }
    // Signs, leading zeros and a leading space are what a lenient number parser would let through,
    // giving one plan a second cache key. The others name no stream at all, lack a part, use an
    // unknown letter, go past 9999, swap the parts or carry a trailing dot.
    for (std::string_view bad : {"v-1c.a1c", "v0c.a-1t", "v+1c.a1c", "v01c.a1c", "v-.a-", "v0c", "v0c.a1x",
                                 "v10000c.a-", "a1c.v0c", "v0c.a1c.", " v0c.a1c", ""})
        EXPECT_FALSE(parsePlanToken(bad)) << bad;
}

TEST(PlanProblem, RefusesStreamsTheFileLacksAndCopiesFmp4CannotCarry) {
    // The streams are numbered 0 h264, 1 mpeg4, 2 aac and 3 dts.
    const StreamIndex index = indexOf({"h264", "mpeg4"}, {{"aac", true}, {"dts", false}});
    struct Case {
        std::string token;
        unsigned status;  // 0: fine
    };
    // Stream 3 is dts, so copying it gives 400 while encoding it is fine. In v2c.a- stream 2
    // exists but is audio, so as a video stream it counts as not found. Stream 1 is refused even
    // for encoding, and so is a plan without video.
    const std::vector<Case> cases{
        {"v0c.a2c", 0},   {"v0t.a3t", 0},   {"v0c.a-", 0},   {"v9c.a2c", 404}, {"v0c.a7c", 404},
        {"v0c.a3c", 400}, {"v1t.a2c", 400}, {"v-.a2c", 400}, {"v2c.a-", 404},
    };
    for (const Case& c : cases) {
        auto plan = parsePlanToken(c.token);
        // Each token must parse, so that the status below comes from planProblem and not from the
        // parser.
        ASSERT_TRUE(plan) << c.token;
        auto problem = planProblem(index, *plan);
        EXPECT_EQ(problem ? problem->status : 0u, c.status) << c.token;
    }
}

}  // namespace
}  // namespace vidmora::server
