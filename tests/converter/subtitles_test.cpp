/*
 * Checks three string-to-string subtitle converters by comparing their whole output with literal
 * text, so spacing, line endings and dropped blocks count as much as the words. One cleans WebVTT,
 * one strips vector drawings from ASS events, and one rebuilds WebVTT from a JSON packet dump and
 * can return an error. The tests share no state and can run in any order.
 */
#include "converter/subtitles.h"

#include <gtest/gtest.h>

namespace conv = vidmora::converter;

namespace {
// Input and expected output share this wrapper, so only the cue text may differ. Its 1 s to 4 s
// span matters to the karaoke case: 2 s and 3 s lie inside and stay, 9 s lies past the end and is
// dropped.
std::string cue(std::string_view text) { return "WEBVTT\n\n00:01.000 --> 00:04.000\n" + std::string(text) + "\n"; }
}  // namespace

TEST(WebVtt, CueTextIsEscapedExceptWebVttsOwnTags) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Fish & Chips, 1 < 2", "Fish &amp; Chips, 1 &lt; 2"},
        {"a > b --> c", "a &gt; b --&gt; c"},
        {"<i>kept</i> <b>and</b> <u>these</u>", "<i>kept</i> <b>and</b> <u>these</u>"},
        {"<c.yellow.big>x</c> <v Joe>hi</v> <lang en-GB>colour</lang>",
         "<c.yellow.big>x</c> <v Joe>hi</v> <lang en-GB>colour</lang>"},
        {"<ruby>漢<rt>kan</rt></ruby>", "<ruby>漢<rt>kan</rt></ruby>"},
        {"<font color=red>red</font> <br>", "&lt;font color=red&gt;red&lt;/font&gt; &lt;br&gt;"},
        {"<v>no speaker</v>", "&lt;v&gt;no speaker"},  // <v> needs an annotation; its end tag is then stray
        {"<i>left open", "<i>left open</i>"},
        {"</b>stray <i>a\nb</i>", "stray <i>a\nb</i>"},
        {"&amp; &lt; &#38; &#x26; &nbsp; &copy &bogus;", "&amp; &lt; &#38; &#x26; &nbsp; &amp;copy &amp;bogus;"},
        {"karaoke <00:02.000>in <00:03.000>time <00:09.000>late", "karaoke <00:02.000>in <00:03.000>time late"},
        {"<rt>outside ruby</rt>", "outside ruby"},
    };
    for (const auto& c : cases) EXPECT_EQ(conv::toValidWebVtt(cue(c.in)), cue(c.out)) << c.in;
}

TEST(WebVtt, CuesWithoutTextGoAndTheRestStays) {
    // CRLF input comes out with LF. The first cue holds only empty tags and spaces, so it goes
    // along with its "intro" identifier, while the NOTE block stays.
    const std::string in =
        "WEBVTT\r\n\r\n"
        "NOTE made by ffmpeg\r\n\r\n"
        "intro\r\n00:00.500 --> 00:01.000 align:start\r\n<i></i>  \r\n\r\n"
        "00:01.000 --> 00:02.000\r\nSecond\r\n\r\n\r\n"
        "00:02.000 --> 00:03.000\r\n\r\n"
        "00:03.000 --> 00:04.000\r\nlast < one\r\n";
    EXPECT_EQ(
        conv::toValidWebVtt(in),
        "WEBVTT\n\nNOTE made by ffmpeg\n\n00:01.000 --> 00:02.000\nSecond\n\n00:03.000 --> 00:04.000\nlast &lt; one\n");
    EXPECT_EQ(conv::toValidWebVtt(""), "WEBVTT\n");
}

TEST(AssScript, DrawingsAreRemovedAndEventsLeftEmptyGo) {
    const std::string head =
        "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    // Text starts after the ninth comma, so the comma in "Hello, " belongs to it. Override blocks
    // survive where other text remains, but a lone \N does not count as text.
    const std::string in =
        head +
        "Dialogue: 0,0:00:00.20,0:00:01.20,Default,,0,0,0,,{\\p1}m 0 0 l 100 0 100 100 0 100{\\p0}\n"
        "Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,Hello, {\\i1}there{\\i0}\n"
        "Dialogue: 0,0:00:01.20,0:00:01.80,Default,,0,0,0,,{\\pos(10,10)\\p2}m 0 0 l 10 0{\\p0}Mixed\\Nline\n"
        "Dialogue: 0,0:00:02.00,0:00:03.00,Sign,,0,0,0,,{\\p1}m 0 0 b 1 1 2 2 3 3{\\pbo0}\\N\n"
        "Comment: 0,0:00:02.00,0:00:03.00,Default,,0,0,0,,{\\p1}kept as it is\n";
    EXPECT_EQ(conv::withoutAssDrawings(in),
              head +
                  "Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,Hello, {\\i1}there{\\i0}\n"
                  "Dialogue: 0,0:00:01.20,0:00:01.80,Default,,0,0,0,,{\\pos(10,10)\\p2}{\\p0}Mixed\\Nline\n"
                  "Comment: 0,0:00:02.00,0:00:03.00,Default,,0,0,0,,{\\p1}kept as it is\n");
}

// Matroska's S_TEXT/WEBVTT as ffprobe dumps its packets: one cue's text per packet, a full
// 16-byte line and a shorter one, a blank line inside a cue and a packet without text.
TEST(WebVtt, CuesAreRebuiltFromPacketsThisFfmpegCannotDecode) {
    // The text has to come from the hex column, since the printable one shows 0a as a dot. The
    // doubled 0a becomes one newline because a blank line would end the cue.
    const std::string packets = R"({"packets": [
        {"pts_time": "1.500000", "duration_time": "1.000000",
         "data": "\n00000000: 6669 7273 7420 3c62 3e63 7565 3c2f 623e  first <b>cue</b>\n00000010: 0a0a 6e65 7874 206c 696e 6520 2620 3c     ..next line & <\n"},
        {"pts_time": "2.000000", "duration_time": "0.900000", "data": "\n00000000: 0a                                       .\n"},
        {"pts_time": "3601.25", "duration_time": "0.5", "data": "\n00000000: 7365 636f 6e64                           second\n"}
    ]})";
    // The second argument is subtracted from each start: 1.5 - 1.0 gives 0.5, and adding the
    // duration 1.0 ends the cue at 1.5.
    auto vtt = conv::webVttFromPackets(packets, 1.0);
    ASSERT_TRUE(vtt) << vtt.error().message();
    EXPECT_EQ(*vtt,
              "WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nfirst <b>cue</b>\nnext line & <\n"
              "\n01:00:00.250 --> 01:00:00.750\nsecond\n");
    EXPECT_FALSE(conv::webVttFromPackets("not json", 0));
}
