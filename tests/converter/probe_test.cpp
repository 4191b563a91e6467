/*
 * Checks how ffprobe's answers become stream data: first the number scanner and the parsers on
 * literal text, then probeSource on real files. The parser tests pin which fields are read, how
 * streams are sorted into video, audio and subtitle lists, and what absent or malformed values
 * turn into. The Engine tests take their files from the fixture's media member and cover both a
 * successful probe and the error for a file that is not media.
 */
#include "converter/probe.h"

#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace conv = vidmora::converter;
using namespace fixtures;

// Leading blanks are skipped and text after the number is ignored, so "  12.5 seconds" gives 12.5.
// Text with no number is an error rather than 0, which keeps an unknown length apart from a real
// zero.
TEST(DurationParse, ScansTheLeadingNumber) {
    struct Case {
        std::string text;
        std::optional<double> want;
    } cases[] = {
        {"734.558000", 734.558},
        {"5", 5.0},
        {"  12.5 seconds", 12.5},
        {"-3", -3.0},
        {"1e2", 100.0},
        {"", {}},
        {"   ", {}},
        {"N/A", {}},
    };
    for (const auto& c : cases) {
        auto got = conv::scanFloat(c.text);
        // This must stop the test: if a number came back where none was wanted, the comparison
        // below would read an empty optional.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
        }
    }
    EXPECT_EQ(conv::scanFloat("").error().message(), "unexpected EOF");
}

TEST(ProbeParse, ReadsStreamsAndFallsBackForTheDuration) {
    struct Case {
        std::string output;
        // Empty means the length is unknown, which is still a successful parse. "N/A", a zero
        // duration and an empty object all end this way.
        std::optional<double> duration;
    } cases[] = {
        {R"({"format":{"filename":"a.mkv","duration":"734.558000","tags":{"x":1}}})", 734.558},
        // A live recording or raw stream: the longest stream says, else nothing does.
        {R"({"streams":[{"codec_type":"video","duration":"3.5"},{"codec_type":"audio","duration":"4.25"}],"format":{}})",
         4.25},
        {R"({"streams":[{"codec_type":"video"}],"format":{"duration":"N/A"}})", std::nullopt},
        {R"({"format":{"duration":"0.000000"}})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = conv::parseProbeOutput(c.output);
        ASSERT_TRUE(got) << c.output << ": " << got.error().message();
        EXPECT_EQ(got->durationSeconds, c.duration) << c.output;
    }

    // Six streams of mixed types test the sorting: 0 and 3 go to video, 1 to audio, 2 and 5 to
    // subtitles, and the data stream 4 to none of these. A position in a list is therefore not
    // ffprobe's index: subtitles[1] is stream 5.
    auto info = conv::parseProbeOutput(R"({"streams":[
        {"index":0,"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"r_frame_rate":"60000/1001",
         "avg_frame_rate":"0/0","field_order":"tt","color_transfer":"arib-std-b67","sample_aspect_ratio":"16:15",
         "side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}],"disposition":{"default":1,"attached_pic":0}},
        {"index":1,"codec_type":"audio","codec_name":"aac","channels":6,"start_time":"1.480000","disposition":{"default":1}},
        {"index":2,"codec_type":"subtitle","codec_name":"dvd_subtitle","codec_tag_string":"[0][0][0][0]"},
        {"index":3,"codec_type":"video","codec_name":"mjpeg","width":600,"height":600,"disposition":{"attached_pic":1}},
        {"index":4,"codec_type":"data"},
        {"index":5,"codec_type":"subtitle","codec_name":"unknown","codec_tag_string":"wvtt"}],
        "format":{"duration":"2.0","format_name":"mpegts","start_time":"1.458667"}})");
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_EQ(info->video.size(), 2u);
    const auto& v = info->video[0];
    EXPECT_EQ(v.width, 1920);
    EXPECT_EQ(v.frameRate, (conv::Rational{60000, 1001}));
    // A rate of "0/0" has no value, so it must come out as invalid instead of being divided later.
    EXPECT_FALSE(v.averageFrameRate.valid());
    EXPECT_EQ(v.sampleAspect, (conv::Rational{16, 15}));
    EXPECT_EQ(v.fieldOrder, "tt");
    EXPECT_EQ(v.colorTransfer, "arib-std-b67");
    // The angle comes from the entry in side_data_list and keeps its sign.
    EXPECT_EQ(v.rotation, -90);
    EXPECT_TRUE(v.isDefault);
    // A cover picture is listed among the video streams, and only this flag tells it from the
    // film.
    EXPECT_TRUE(info->video[1].attachedPicture);
    ASSERT_EQ(info->audio.size(), 1u);
    EXPECT_EQ(info->audio[0].channels, 6);
    EXPECT_DOUBLE_EQ(info->audio[0].startSeconds, 1.48);
    ASSERT_EQ(info->subtitles.size(), 2u);
    EXPECT_EQ(info->subtitles[0].codec, "dvd_subtitle");
    // A tag of four zero bytes means the container gave none, so it becomes empty. A real tag such
    // as "wvtt" is kept, and here it is all that identifies a codec named "unknown".
    EXPECT_EQ(info->subtitles[0].containerCodec, "");
    EXPECT_EQ(info->subtitles[1].containerCodec, "wvtt");
    EXPECT_EQ(info->formatName, "mpegts");
    EXPECT_DOUBLE_EQ(info->startSeconds, 1.458667);

    // Only stdout is parsed, so ffprobe's warnings never reach the parser; what is no JSON fails.
    for (std::string bad : {"", "not json", "[1,2]"}) {
        // "[1,2]" is valid JSON but not an object, and it must fail with the same prefix as broken
        // text.
        auto got = conv::parseProbeOutput(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_TRUE(got.error().message().starts_with("ffprobe parse: ")) << got.error().message();
    }
}

// ffprobe names Matroska's S_TEXT/WEBVTT "unknown"; its demuxer names the codec id in the log,
// one line per such track in track order, whatever the track's type.
TEST(ProbeParse, MatroskaCodecIdsOfStreamsFfprobeCannotName) {
    const std::string log =
        "[matroska,webm @ 0x5622] Unknown/unsupported AVCodecID S_TEXT/USF.\n"
        "[matroska,webm @ 0x5622] Unknown/unsupported AVCodecID S_TEXT/WEBVTT.\n"
        "[matroska,webm @ 0x5622] Could not find codec parameters for stream 2 (Subtitle: none): unknown codec\n";
    // Pairing goes by order: the unknown streams are 2 and 4, so the first logged id belongs to 2
    // and the second to 4. The third log line also says "unknown codec" but names no id, so it
    // must not add or shift a pair.
    EXPECT_EQ(conv::unknownCodecIds("0,h264\n1,aac\n2,unknown\n3,subrip\n4,unknown\n", log),
              (std::vector<std::pair<int, std::string>>{{2, "S_TEXT/USF"}, {4, "S_TEXT/WEBVTT"}}));
    EXPECT_TRUE(conv::unknownCodecIds("0,h264\n", "").empty());
}

// What a player offers people to choose from: the container's language and title tags, and
// which tracks are default or forced. Tags of an unexpected type count as absent.
TEST(ProbeParse, ReadsLanguagesTitlesAndDispositions) {
    auto info = conv::parseProbeOutput(R"({"streams":[
        {"index":0,"codec_type":"audio","codec_name":"ac3","bit_rate":"448000","disposition":{"default":0},
         "tags":{"language":"ger","title":"Deutsch 5.1"}},
        {"index":1,"codec_type":"audio","codec_name":"aac","disposition":{"default":1},"tags":{"language":"eng"}},
        {"index":2,"codec_type":"subtitle","codec_name":"subrip","disposition":{"default":1,"forced":1},
         "tags":{"language":"eng","title":"Signs"}},
        {"index":3,"codec_type":"subtitle","codec_name":"ass","tags":{"language":7,"title":["x"]}}]})");
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_EQ(info->audio.size(), 2u);
    EXPECT_EQ(info->audio[0].language, "ger");
    EXPECT_EQ(info->audio[0].title, "Deutsch 5.1");
    // ffprobe writes the bit rate as a JSON string; it is compared here as a number.
    EXPECT_EQ(info->audio[0].bitRate, 448000);
    EXPECT_FALSE(info->audio[0].isDefault);
    EXPECT_TRUE(info->audio[1].isDefault);
    EXPECT_EQ(info->audio[1].title, "");
    ASSERT_EQ(info->subtitles.size(), 2u);
    EXPECT_EQ(info->subtitles[0].language, "eng");
    EXPECT_EQ(info->subtitles[0].title, "Signs");
    EXPECT_TRUE(info->subtitles[0].isDefault);
    EXPECT_TRUE(info->subtitles[0].forced);
    // Stream 3 has a number as language, an array as title and no disposition at all. The parse
    // still succeeds, with empty texts and both flags false.
    EXPECT_EQ(info->subtitles[1].language, "");
    EXPECT_EQ(info->subtitles[1].title, "");
    EXPECT_FALSE(info->subtitles[1].isDefault);
    EXPECT_FALSE(info->subtitles[1].forced);
}

TEST_F(Engine, ProbesDurationAndStreams) {
    auto mkv = conv::probeSource(media.mkvWithSubs());
    ASSERT_TRUE(mkv) << mkv.error().message();
    ASSERT_TRUE(mkv->durationSeconds);
    // Encoded audio comes in whole frames, so the container's length can differ slightly from the
    // nominal 2 s.
    EXPECT_NEAR(*mkv->durationSeconds, 2.0, 0.1);
    EXPECT_EQ(mkv->video.size(), 1u);
    EXPECT_EQ(mkv->audio.size(), 1u);
    EXPECT_EQ(mkv->subtitles.size(), 2u);

    auto mp4 = conv::probeSource(media.mp4NoSubs());
    ASSERT_TRUE(mp4) << mp4.error().message();
    EXPECT_TRUE(mp4->subtitles.empty());
}

TEST_F(Engine, ProbingANonMediaFileCarriesFfprobesComplaint) {
    auto d = conv::probeSource(media.notMedia());
    ASSERT_FALSE(d);
    const std::string& msg = d.error().message();
    // The message has the form "ffprobe: exit status 1 (complaint)", with ffprobe's own words
    // inside the brackets.
    EXPECT_TRUE(msg.starts_with("ffprobe: exit status 1 (")) << msg;
    EXPECT_NE(msg.find("Invalid data found when processing input"), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(")")) << msg;
    EXPECT_EQ(msg.find("( "), std::string::npos) << "complaint must be trimmed: " << msg;
    // The cause keeps the bare exit status without the complaint. The null check must end the test
    // before the next line dereferences it.
    ASSERT_NE(d.error().cause(), nullptr);
    EXPECT_EQ(d.error().cause()->message(), "exit status 1");
}
