/*
 * Checks percent decoding, with its options and its refusal of malformed input, and encoding, then
 * runs bytes through both to see that they come back unchanged.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

namespace vidmora {
namespace {

TEST(PercentDecode, DecodesEscapesAndRefusesMalformedOnes) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        PercentDecoding how;
        std::optional<std::string> out;
    } cases[] = {
        {"/a%20b%2fc%2F", {}, "/a b/c/"},
        {"a+b", {}, "a+b"},
        {"a+b%2B", {.plusIsSpace = true}, "a b+"},
        {"%", {}, std::nullopt},
        {"%4", {}, std::nullopt},
        {"x%zz", {}, std::nullopt},
        {"a%00b", {}, "a\0b"s},
        {"a%00b", {.rejectEncodedNul = true}, std::nullopt},
    };
    // A refusal is nullopt, not a partly decoded text. An encoded NUL is kept unless the option
    // rejects it.
    for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in, c.how), c.out) << c.in;
}

TEST(PercentEncode, EscapesAllButUnreservedAndRoundTrips) {
    EXPECT_EQ(percentEncode("Movies/a b.mkv"), "Movies%2Fa%20b.mkv");
    EXPECT_EQ(percentEncode("x&y=z?#%+~_-."), "x%26y%3Dz%3F%23%25%2B~_-.");
    // The length is given because the text contains a NUL, where a plain C string would end: 3
    // letters, 2 bytes for the accented one, the NUL and 0x7F make 7.
    const std::string bytes("caf\xC3\xA9\0\x7F", 7);
    EXPECT_EQ(percentEncode(bytes), "caf%C3%A9%00%7F");
    EXPECT_EQ(percentDecode(percentEncode(bytes)), bytes);
}

}  // namespace
}  // namespace vidmora
