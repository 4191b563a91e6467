// The poster's ffmpeg arguments in a process whose C locale writes a decimal comma (the
// window's, on a German or French desktop), where the server runs too.
#include "server/poster.h"
#include "support/decimal_comma_locale.h"

#include <gtest/gtest.h>

#include <algorithm>

using vidmora::testsupport::DecimalCommaLocale;

class PosterDecimalComma : public DecimalCommaLocale {};

TEST_P(PosterDecimalComma, TheSeekKeepsItsPoint) {
    vidmora::converter::SourceInfo source{.durationSeconds = 12.5};
    const auto args = vidmora::server::posterArgs("in.mkv", {.index = 0, .width = 640, .height = 360},
                                                  vidmora::server::posterSeekSeconds(source), "out.jpg");
    auto ss = std::find(args.begin(), args.end(), "-ss");
    ASSERT_NE(ss, args.end());
    EXPECT_EQ(*(ss + 1), "1.250") << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Locales, PosterDecimalComma, ::testing::ValuesIn(vidmora::testsupport::kDecimalCommaLocales),
                         vidmora::testsupport::localeTestName);
