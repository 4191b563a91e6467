#include "base/trim.h"

#include <gtest/gtest.h>

namespace vidmora {
namespace {

TEST(Trim, AsciiAndUnicodeWhiteSpaceAreTold) {
    struct Case {
        std::string_view text, ascii, unicode;
    } cases[] = {
        {" \t\n\v\f\rx y\r\n", "x y", "x y"},
        {"", "", ""},
        {" \t ", "", ""},
        // U+00A0 no-break space, U+3000 ideographic space, U+2009 thin space: Unicode only.
        {"\u00a0/media\u3000", "\u00a0/media\u3000", "/media"},
        {" \u2009x\u2009 ", "\u2009x\u2009", "x"},
        // A broken sequence is never taken for space, nor cut into.
        {"\xc2x\xc2", "\xc2x\xc2", "\xc2x\xc2"},
        {"x\xe3\x80", "x\xe3\x80", "x\xe3\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimAsciiSpace(c.text), c.ascii) << c.text;
        EXPECT_EQ(trimUnicodeSpace(c.text), c.unicode) << c.text;
    }
    // A protocol's own set: HTTP's optional white space has no vertical tab or form feed.
    EXPECT_EQ(trimAsciiSpace("\v 0-1 \t", " \t\r\n"), "\v 0-1");
}

}  // namespace
}  // namespace vidmora
