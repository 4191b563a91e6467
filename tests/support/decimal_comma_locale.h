#pragma once
// A test fixture that runs its test in a locale writing a decimal comma, as the window's
// process does on a German or French desktop (GTK calls setlocale(LC_ALL, "")), and puts
// the process's locale back after. A missing locale fails the test instead of skipping it:
// scripts/generate-test-locales makes both.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>

namespace vidmora::testsupport {

class DecimalCommaLocale : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        saved_ = std::setlocale(LC_ALL, nullptr);
        ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr)
            << "the locale " << GetParam() << " is missing; scripts/generate-test-locales makes it";
        ASSERT_STREQ(std::localeconv()->decimal_point, ",") << GetParam() << " does not write a decimal comma";
    }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

private:
    std::string saved_;
};

inline constexpr const char* kDecimalCommaLocales[] = {"de_DE.UTF-8", "fr_FR.UTF-8"};

// "de_DE.UTF-8" -> "de_DE_UTF_8", a name GoogleTest accepts.
inline std::string localeTestName(const ::testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

}  // namespace vidmora::testsupport
