#include "server/file_response.h"
#include "server/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vidmora::server {
namespace {

struct RangeCase {
    const char* header;
    std::int64_t size;
    std::vector<ByteRange> ranges;
    RangeProblem problem;
};

TEST(ParseRange, ReadsTheByteRangeForms) {
    using P = RangeProblem;
    const RangeCase cases[] = {
        {"", 100, {}, P::None},
        {"bytes=0-1", 100, {{0, 2}}, P::None},
        {"bytes=10-", 100, {{10, 90}}, P::None},
        {"bytes=-10", 100, {{90, 10}}, P::None},
        {"bytes=-500", 100, {{0, 100}}, P::None},
        {"bytes=90-500", 100, {{90, 10}}, P::None},
        {"bytes= 0-1 , 5-6 ,", 100, {{0, 2}, {5, 2}}, P::None},
        {"bytes=0-0,0-0", 100, {{0, 1}, {0, 1}}, P::None},
        {"bytes=+5-6", 100, {{5, 2}}, P::None},
        {"bytes=100-", 100, {}, P::NoOverlap},
        {"bytes=100-200,300-", 100, {}, P::NoOverlap},
        {"bytes=100-200,0-0", 100, {{0, 1}}, P::None},
        {"bytes=-0", 100, {}, P::NoOverlap},
        {"bytes=-5", 0, {}, P::NoOverlap},
        {"bytes=0-", 0, {}, P::NoOverlap},
        {"bytes=5-1", 100, {}, P::Invalid},
        {"bytes=-5-", 100, {}, P::Invalid},
        {"bytes=--5", 100, {}, P::Invalid},
        {"bytes=-1-2", 100, {}, P::Invalid},
        {"bytes=a-b", 100, {}, P::Invalid},
        {"bytes=5", 100, {}, P::Invalid},
        {"bytes=-", 100, {}, P::Invalid},
        {"items=0-1", 100, {}, P::Invalid},
        {"Bytes=0-1", 100, {}, P::Invalid},
        {"bytes=0-99999999999999999999", 100, {}, P::Invalid},
        {"bytes=0-9223372036854775807", 100, {{0, 100}}, P::None},
        {"bytes=-9223372036854775807", 100, {{0, 100}}, P::None},
        {"bytes=9223372036854775807-", 100, {}, P::NoOverlap},
        {"bytes=0-1,x", 100, {}, P::Invalid},
    };
    for (const auto& c : cases) {
        ParsedRanges parsed = parseRange(c.header, c.size);
        EXPECT_EQ(parsed.problem, c.problem) << c.header;
        EXPECT_EQ(parsed.ranges, c.ranges) << c.header;
    }
}

TEST(HttpDate, ReadsTheThreeFormsAndWritesTheFixedOne) {
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Fri, 30 Feb 2024 00:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseHttpDate(text), expected) << text;
}

TEST(FormValue, DecodesTheFirstValueAsFormData) {
    const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
        {"id=a+b%2Bc", "id", "a b+c"},
        {"id=Movies%2Ffilm.mp4", "id", "Movies/film.mp4"},
        {"id=1&id=2", "id", "1"},
        {"x=1&id=", "id", ""},
        {"id", "id", ""},
        {"id=%zz&id=ok", "id", "ok"},
        {"id=%4", "id", std::nullopt},
        {"id=a;b&id=c", "id", "c"},
        {"a;id=1", "id", std::nullopt},
        {"&&id=%00&", "id", std::string(1, '\0')},
        {"i%64=v", "id", "v"},
        {"ID=v", "id", std::nullopt},
        {"", "id", std::nullopt},
    };
    for (const auto& [query, key, expected] : cases) EXPECT_EQ(formValue(query, key), expected) << query;
}

}  // namespace
}  // namespace vidmora::server
