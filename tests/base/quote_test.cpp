/*
 * Runs two helpers for message text over tables of inputs and expected results. quote must make
 * control characters, broken UTF-8 and invisible characters visible as escapes, and cutForMessage
 * must shorten text without splitting a character.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <tuple>

TEST(Quote, EscapesWhatWouldMisleadAndKeepsPrintableUnicode) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"/v/movie.mkv", R"("/v/movie.mkv")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x7f", R"("\x7f")"},
        {"Filme/Ação 日本 🎬", "\"Filme/Ação 日本 🎬\""},
        {"bad\xff\xfe", R"("bad\xff\xfe")"},
        {"\xc3", R"("\xc3")"},          // truncated sequence
        {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong form of '/'
        {"zero\u200bwidth", R"("zero\u200bwidth")"},
        {"nb\u00a0sp", R"("nb\u00a0sp")"},
        {"line\u2028sep", R"("line\u2028sep")"},
    };
    for (const auto& c : cases) EXPECT_EQ(vidmora::quote(c.in), c.out) << c.in;
}

TEST(CutForMessage, KeepsShortTextAndCutsLongTextOnACharacterBoundary) {
    // The limit counts bytes before the dots are added: nine letters and the two bytes of é make
    // 11, over 10, so the cut moves back to 9 and the result is 12 bytes long.
    const std::tuple<std::string, std::size_t, std::string> cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"abcdefghijk", 10, "abcdefghij..."},
        {"abcdefghi\xC3\xA9", 10, "abcdefghi..."},         // é would straddle the limit
        {"abcdefgh\xE2\x82\xAC", 10, "abcdefgh..."},       // so would €
        {"abcdefgh\xC3\xA9x", 10, "abcdefgh\xC3\xA9..."},  // ends exactly at the limit
        {"", 0, ""},
    };
    for (const auto& [text, limit, expected] : cases) EXPECT_EQ(vidmora::cutForMessage(text, limit), expected) << text;
}
