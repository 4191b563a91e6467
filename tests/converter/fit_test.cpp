/*
 * Checks when a source stream may be copied instead of encoded, and what the ffmpeg command looks
 * like either way. Hand-built stream descriptions, each a small change to one that fits, go
 * through videoFits and audioFits for the verdict and its wording. The later tests pass whole
 * sources to adaptSource, whose result conversionArgs turns into the argument list. No media is
 * read and no tool is run, so the expected notes and arguments are compared as exact text.
 */
#include "converter/fit.h"
#include "converter/adapt.h"
#include "converter/conversion.h"
#include "converter/hardware_encoder.h"

#include <gtest/gtest.h>

#include <functional>

namespace conv = vidmora::converter;

namespace {

constexpr const conv::Target& kTarget = conv::kDeviceTarget;
const auto kLimits = conv::limitsOf(kTarget);

// What ffprobe says of a 720p30 H.264 High 4.0 stream as x264 writes it: fits as it is.
conv::VideoStream fitting() {
    // Level is ten times the H.264 level, so 40 means 4.0. The values leave room below the limits
    // of that level: 1280x720 is 80x45 = 3600 macroblocks, or 108000 a second at 30 fps, where 4.0
    // allows 245760. A case can therefore change one field without running into another limit by
    // accident.
    return {.index = 0,
            .codec = "h264",
            .profile = "High",
            .level = 40,
            .pixelFormat = "yuv420p",
            .refs = 3,
            .bitRate = 4'000'000,
            .width = 1280,
            .height = 720,
            .frameRate = {30, 1},
            .averageFrameRate = {30, 1},
            .fieldOrder = "progressive",
            .colorRange = "tv"};
}

// Every call starts from a fresh fitting() stream, so a change made for one case cannot leak into
// the next.
conv::VideoStream with(std::function<void(conv::VideoStream&)> change) {
    auto v = fitting();
    change(v);
    return v;
}

std::string join(const std::vector<std::string>& v) {
    std::string j;
    for (const auto& s : v) j += (j.empty() ? "" : " ") + s;
    return j;
}

}  // namespace

// Each refused case is built to break one rule where it can, because videoFits reports a single
// reason and the text must match exactly. The accepted cases sit close to the level limits to show
// that the comparisons let the boundary through.
TEST(FastPath, VideoThatFitsAndEachReasonNotTo) {
    struct Case {
        std::string what;
        conv::VideoStream video;
        std::string reason;  // "" when it fits
        // Stands in for a stream rate of 0 and is set only by the last case.
        std::int64_t containerBitRate = 0;
    };
    using V = conv::VideoStream&;
    const Case cases[] = {
        {"x264 720p High 4.0", fitting(), ""},
        {"Main 3.1, BT.709 tags", with([](V v) {
             // At level 3.1 the 3600 macroblocks at 30 fps make 108000 a second, exactly the most
             // that level allows.
             v.profile = "Main";
             v.level = 31;
             v.colorPrimaries = v.colorTransfer = v.colorSpace = "bt709";
         }),
         ""},
        {"small Constrained Baseline 1.3", with([](V v) {
             // The stream is held to its own level, not the target's: level 1.3 allows 768 kb/s in
             // this profile, so the default 4000 kb/s would be refused here.
             v.profile = "Constrained Baseline";
             v.level = 13;
             v.width = 320;
             v.height = 240;
             v.frameRate = v.averageFrameRate = {25, 1};
             v.refs = 1;
             v.bitRate = 700'000;
         }),
         ""},
        {"1080p29.97 full range", with([](V v) {
             // Just inside level 4.0: 120x68 = 8160 macroblocks at 29.97 fps make about 244555 a
             // second of 245760, and four reference frames take 32640 of the 32768 macroblocks the
             // picture buffer may hold.
             v.width = 1920;
             v.height = 1080;
             v.frameRate = v.averageFrameRate = {30000, 1001};
             v.pixelFormat = "yuvj420p";
             v.colorRange = "pc";
             v.refs = 4;
         }),
         ""},
        {"portrait 1080x1920", with([](V v) {
             // Taller than 1080, yet accepted: the size limit has to hold for either orientation,
             // and the macroblock count is the same 8160 as in landscape.
             v.width = 1080;
             v.height = 1920;
         }),
         ""},
        {"720p60 within 4.0", with([](V v) {
             // Twice the usual frame rate still fits at this size: 3600 macroblocks at 60 fps make
             // 216000 a second.
             v.frameRate = v.averageFrameRate = {60, 1};
         }),
         ""},
        {"level 1b", with([](V v) {
             // ffprobe gives level 1b as 9, which is not 0.9. The picture is 11x9 = 99
             // macroblocks, 1485 a second at 15 fps, both exactly at that level's limit.
             v.level = 9;
             v.width = 176;
             v.height = 144;
             v.frameRate = v.averageFrameRate = {15, 1};
             v.refs = 1;
             v.bitRate = 100'000;
         }),
         ""},

        {"HEVC", with([](V v) {
             // Main is also an accepted H.264 profile name, so only the codec can turn this stream
             // away.
             v.codec = "hevc";
             v.profile = "Main";
         }),
         "codec hevc, not h264"},
        {"High 10", with([](V v) { v.profile = "High 10"; }),
         "profile High 10, not High, Main or Constrained Baseline"},
        {"plain Baseline (FMO, ASO)", with([](V v) { v.profile = "Baseline"; }),
         "profile Baseline, not High, Main or Constrained Baseline"},
        {"10-bit", with([](V v) { v.pixelFormat = "yuv420p10le"; }), "pixel format yuv420p10le, not 8-bit 4:2:0"},
        {"4:2:2", with([](V v) { v.pixelFormat = "yuv422p"; }), "pixel format yuv422p, not 8-bit 4:2:0"},
        {"level above the target", with([](V v) { v.level = 51; }), "level 5.1 > 4.0"},
        {"level 4.1 (the bit rate the iPad is not promised)", with([](V v) { v.level = 41; }), "level 4.1 > 4.0"},
        {"no level", with([](V v) { v.level = -99; }), "level unknown"},
        {"interlaced", with([](V v) { v.fieldOrder = "tt"; }), "interlaced (field order tt)"},
        {"field order not known", with([](V v) { v.fieldOrder = "unknown"; }), "field order unknown"},
        {"rotated phone video", with([](V v) { v.rotation = -90; }), "rotated by -90°"},
        {"upside down", with([](V v) { v.rotation = 180; }), "rotated by 180°"},
        {"HDR", with([](V v) {
             v.colorPrimaries = "bt2020";
             v.colorTransfer = "smpte2084";
             v.colorSpace = "bt2020nc";
         }),
         "colours bt2020/smpte2084/bt2020nc, not BT.709"},
        {"BT.601 tags", with([](V v) {
             // The transfer alone is BT.709 here; one matching tag out of three is not enough.
             v.colorPrimaries = "smpte170m";
             v.colorTransfer = "bt709";
             v.colorSpace = "smpte170m";
         }),
         "colours smpte170m/bt709/smpte170m, not BT.709"},
        {"odd size", with([](V v) {
             // Only the height is odd. Level 3.0 has room for 45x26 = 1170 macroblocks, so the
             // level is not what refuses it.
             v.width = 718;
             v.height = 405;
             v.level = 30;
         }),
         "718x405 is not even"},
        {"coded height, not the picture's", with([](V v) {
             // 1088 lines fill the same 68 macroblock rows as 1080, so the level limits cannot
             // tell the two apart. The target's picture size has to.
             v.width = 1920;
             v.height = 1088;
         }),
         "1920x1088 is larger than 1920x1080"},
        {"size beyond its own level", with([](V v) {
             // The target would take this size, but the stream claims level 3.1, which ends at
             // 3600 macroblocks against the 8160 needed.
             v.width = 1920;
             v.height = 1080;
             v.level = 31;
         }),
         "1920x1080 is more than level 3.1 allows"},
        {"1080p60", with([](V v) {
             // 8160 macroblocks at 60 fps make 489600 a second, about twice what level 4.0 allows.
             v.width = 1920;
             v.height = 1080;
             v.frameRate = v.averageFrameRate = {60, 1};
         }),
         "60 fps at 1920x1080 is more than level 4.0 allows"},
        {"too many reference frames", with([](V v) {
             // 16 frames of 8160 macroblocks need 130560, and level 4.0 holds 32768, which is room
             // for four.
             v.width = 1920;
             v.height = 1080;
             v.refs = 16;
         }),
         "16 reference frames at 1920x1080 are more than level 4.0 allows"},
        {"bit rate over High 4.0", with([](V v) { v.bitRate = 30'000'000; }),
         "30000 kb/s is more than level 4.0 allows (25000 kb/s)"},
        {"Main's limit is lower", with([](V v) {
             // High may use 1.25 times the rate of Main, 25000 against 20000 kb/s at level 4.0, so
             // 22000 kb/s would pass as High and fails as Main.
             v.profile = "Main";
             v.bitRate = 22'000'000;
         }),
         "22000 kb/s is more than level 4.0 allows (20000 kb/s)"},
        {"the container's rate when the stream has none", with([](V v) { v.bitRate = 0; }),
         "40000 kb/s is more than level 4.0 allows (25000 kb/s)", 40'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fit = conv::videoFits(c.video, kTarget, kLimits, c.containerBitRate);
        // For a stream that fits, the reason describes the stream instead of being empty, so the
        // loop compares the text only for refusals.
        EXPECT_EQ(fit.fits, c.reason.empty()) << fit.reason;
        if (!c.reason.empty()) {
            EXPECT_EQ(fit.reason, c.reason);
        }
    }
    EXPECT_EQ(conv::videoFits(fitting(), kTarget, kLimits).reason, "h264 High 4.0 1280x720 yuv420p");
    // Nothing to compare with: a target whose level the table does not know never copies.
    const conv::Target unknownLevel{.profile = "high", .level = 0};
    // The stream is the one accepted just above, so the refusal comes from the target alone.
    EXPECT_EQ(conv::videoFits(fitting(), unknownLevel, conv::limitsOf(unknownLevel)).reason,
              "the preset names no H.264 level");
}

TEST(FastPath, AudioThatFits) {
    struct Case {
        conv::AudioStream audio;
        bool fits;
        std::string reason;
    } cases[] = {
        {{.codec = "aac", .channels = 2, .profile = "LC", .sampleRate = 48000}, true, "aac LC 48000 Hz 2 ch"},
        {{.codec = "aac", .channels = 2, .profile = "HE-AAC", .sampleRate = 48000}, false, "aac HE-AAC 48000 Hz 2 ch"},
        {{.codec = "aac", .channels = 2, .profile = "LC", .sampleRate = 44100}, false, "aac LC 44100 Hz 2 ch"},
        {{.codec = "aac", .channels = 6, .profile = "LC", .sampleRate = 48000}, false, "aac LC 48000 Hz 6 ch"},
        {{.codec = "ac3", .channels = 2, .sampleRate = 48000}, false, "ac3 - 48000 Hz 2 ch"},
    };
    // The reason is the same kind of description for both verdicts, with a dash where the profile
    // is missing, as for ac3. The 44100 Hz case shows that stereo AAC LC must also have the 48000
    // Hz the encoder would produce.
    for (const auto& c : cases) {
        auto fit = conv::audioFits(c.audio);
        EXPECT_EQ(fit.fits, c.fits) << c.reason;
        EXPECT_EQ(fit.reason, c.reason);
    }
}

// Compares the whole command, so an option that should vanish with a copy is noticed. Video and
// audio are decided apart: the second case copies the picture and still encodes the MP3 sound.
// Where the video is encoded, bufsize is 1.25 times maxrate, 31250k for 25000k.
TEST(FastPath, AFittingSourceIsCopiedWithoutFiltersOrRateLimits) {
    const conv::AudioStream aacStereo{.index = 1, .codec = "aac", .channels = 2, .profile = "LC", .sampleRate = 48000};
    const conv::AudioStream mp3{.index = 1, .codec = "mp3", .channels = 2, .sampleRate = 44100};
    auto vaapi = conv::vaapiEncoder("/dev/dri/renderD128");
    const conv::Preset hardware = conv::hardwarePresetFor(&vaapi);
    struct Case {
        std::string what;
        conv::SourceInfo source;
        conv::Preset preset;
        conv::StreamCopy copy;
        std::string note, args;
    } cases[] = {
        {"video and audio fit",
         {.video = {fitting()}, .audio = {aacStereo}},
         conv::DefaultPreset(),
         conv::StreamCopy::Allowed,
         "video fits the target: copying (h264 High 4.0 1280x720 yuv420p); audio: copying (aac LC 48000 Hz 2 ch)",
         "-hide_banner -i /v/in.mkv -progress /tmp/P -stats_period 0.5 -map 0:0 -map 0:1 -c:v copy -c:a copy "
         "-movflags +faststart -avoid_negative_ts disabled -write_tmcd 0 -y /out/in.mp4"},
        {"the hardware preset: no device, no upload",
         {.video = {fitting()}, .audio = {mp3}},
         hardware,
         conv::StreamCopy::Allowed,
         "video fits the target: copying (h264 High 4.0 1280x720 yuv420p); audio: encoding (mp3 - 44100 Hz 2 ch)",
         "-hide_banner -i /v/in.mkv -progress /tmp/P -stats_period 0.5 -map 0:0 -map 0:1 -c:v copy "
         "-c:a aac -profile:a aac_low -b:a 192k -ar 48000 -ac 2 -movflags +faststart -avoid_negative_ts disabled "
         "-write_tmcd 0 -y "
         "/out/in.mp4"},
        {"a full encode asked for",
         {.video = {fitting()}, .audio = {aacStereo}},
         conv::DefaultPreset(),
         conv::StreamCopy::Never,
         "re-encoding: a full encode was asked for",
         "-hide_banner -i /v/in.mkv -progress /tmp/P -stats_period 0.5 -map 0:0 -map 0:1 -c:v libx264 -pix_fmt yuv420p "
         "-profile:v high -level 4.0 -preset medium -crf 20 -maxrate 25000k -bufsize 31250k "
         "-c:a aac -profile:a aac_low -b:a 192k -ar 48000 -ac 2 -movflags +faststart -avoid_negative_ts disabled "
         "-write_tmcd 0 -y "
         "/out/in.mp4"},
        {"does not fit: adapted as before",
         {.video = {with([](auto& v) {
              // The size is too large as well, but the note names only the level, as one reason is
              // reported. The source has no audio, so no second -map appears while the audio
              // encoder options stay in the command.
              v.level = 51;
              v.width = 3840;
              v.height = 2160;
          })}},
         conv::DefaultPreset(),
         conv::StreamCopy::Allowed,
         "re-encoding: level 5.1 > 4.0",
         "-hide_banner -i /v/in.mkv -progress /tmp/P -stats_period 0.5 -map 0:0 -vf scale=1920:1080 -c:v libx264 "
         "-pix_fmt yuv420p "
         "-profile:v high -level 4.0 -preset medium -crf 20 -maxrate 25000k -bufsize 31250k "
         "-c:a aac -profile:a aac_low -b:a 192k -ar 48000 -ac 2 -movflags +faststart -avoid_negative_ts disabled "
         "-write_tmcd 0 -y "
         "/out/in.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto adapted = conv::adaptSource(c.source, c.preset.target, conv::limitsOf(c.preset.target), c.copy);
        ASSERT_TRUE(adapted) << adapted.error().message();
        // The note may stand anywhere in the list, since adaptSource can add others.
        EXPECT_NE(std::find(adapted->notes.begin(), adapted->notes.end(), c.note), adapted->notes.end())
            << join(adapted->notes);
        EXPECT_EQ(join(conv::conversionArgs("/v/in.mkv", "/tmp/P", c.preset, *adapted, "/out/in.mp4")), c.args);
    }

    // Cover art is still skipped for the film, and the film is what is judged.
    auto cover = with([](auto& v) {
        v.codec = "mjpeg";
        v.attachedPicture = true;
    });
    auto film = fitting();
    // The cover keeps index 0 from fitting(), so a wrong choice of stream would show up as -map
    // 0:0.
    film.index = 1;
    auto adapted = conv::adaptSource({.video = {cover, film}}, kTarget, kLimits);
    ASSERT_TRUE(adapted);
    EXPECT_TRUE(adapted->copyVideo);
    EXPECT_EQ(join(adapted->maps), "-map 0:1");
}

// Streams that are what the device plays but whose copy would not play as the source does.
TEST(FastPath, ACopyThatWouldNotPlayAsTheSourceIsRefused) {
    // With B-frames the decoding order differs from the display order. Raw H.264 and AVI do not
    // store display times, so a copy could not place the pictures correctly, whereas MPEG-TS
    // carries them and the same stream may be copied.
    auto bFrames = with([](auto& v) { v.reorderDepth = 2; });
    struct Case {
        std::string what;
        conv::SourceInfo source;
        std::string note;  // "" when copied
    } cases[] = {
        {"raw H.264 with B-frames",
         {.formatName = "h264", .video = {bFrames}},
         "re-encoding: a raw H.264 stream with B-frames has no presentation times"},
        {"AVI with B-frames",
         {.formatName = "avi", .video = {bFrames}},
         "re-encoding: an AVI with B-frames has no presentation times"},
        {"raw H.264 without B-frames", {.formatName = "h264", .video = {fitting()}}, ""},
        {"B-frames in a container with presentation times", {.formatName = "mpegts", .video = {bFrames}}, ""},
        {"the picture changes on the way",
         {.formatName = "mpegts",
          .video = {fitting()},
          .pictureChange = "the picture size changes within the file (1280x720, then 1920x1080)"},
         "re-encoding: the picture size changes within the file (1280x720, then 1920x1080)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto adapted = conv::adaptSource(c.source, kTarget, kLimits);
        ASSERT_TRUE(adapted);
        EXPECT_EQ(adapted->copyVideo, c.note.empty());
        // A refusal must also say why; pictureChange, for one, is carried word for word into the
        // note.
        if (!c.note.empty()) {
            EXPECT_NE(std::find(adapted->notes.begin(), adapted->notes.end(), c.note), adapted->notes.end())
                << join(adapted->notes);
        }
    }
}
