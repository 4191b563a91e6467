/*
 * Checks the pieces that turn a request into a file answer: reading the Range header, choosing
 * between a partial and a full response, making a multipart boundary, and reading dates and form
 * values. Parsed ranges feed serveFile, whose status and stated length are tested at the edge of
 * 64-bit numbers. The other functions are tested alone, mostly as tables of input text and
 * expected value, and share no state.
 */
#include "server/file_response.h"
#include "server/form.h"
#include "server/http.h"
#include "server/http_date.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

namespace vidmora::server {
namespace {

// The ranges are pairs of start and length, not start and end: bytes=5-6 is {5, 2}.
struct RangeCase {
    const char* header;
    std::int64_t size;
    std::vector<ByteRange> ranges;
    RangeProblem problem;
};

TEST(ParseRange, ReadsTheByteRangeForms) {
    using P = RangeProblem;
    // With 100 bytes, bytes=90-500 is cut to {90, 10} and bytes=-500 to the whole file. A range
    // past the end is dropped as long as another one overlaps, and NoOverlap is the answer when
    // none is left. One malformed item, as in bytes=0-1,x, makes the whole header Invalid, even
    // after a good range.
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
        // Where a problem is expected the list must be empty, so no half-read ranges come back
        // with an error.
        EXPECT_EQ(parsed.ranges, c.ranges) << c.header;
    }
}

// Past 4 EiB (sparse files make such sizes real) two ranges' lengths no longer add up inside
// a signed 64-bit number; the answer must still state a true, positive length.
TEST(ServeFile, RangeSumsOnHugeFilesNeverWrap) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t k5EiB = std::int64_t{5} << 60;
    const struct {
        std::int64_t size;
        std::string range;
        unsigned status;
        // Each half in the first two rows is 2^62 bytes long, and together they make 2^63, one
        // more than int64 holds, so the full file is sent with status 200. In the last row the
        // ranges add up to 2^63 - 4, which leaves 3 bytes for the part headers.
        std::int64_t length;  // what Content-Length must say
    } cases[] = {
        // Found by fuzzing: answered a negative Content-Length.
        {k5EiB, "bytes=-4611686018427387904,0-4611686018427387903", 200, k5EiB},
        {k5EiB, "bytes=0-4611686018427387903,0-4611686018427387903", 200, k5EiB},
        {kMax, "bytes=0-1", 206, 2},
        {kMax, "bytes=-9223372036854775807", 206, kMax},
        // The ranges fit, but their part headers would push the body past the largest length.
        {kMax, "bytes=0-4611686018427387903,-4611686018427387900", 200, kMax},
    };
    for (const auto& c : cases) {
        Request request;
        request.method = "GET";
        request.headers.set("Range", c.range);
        Response response;
        // No file is opened. The size is merely stated in FileFacts, so the test needs no disk
        // space, and it reads the status, headers and length without sending a body.
        serveFile(request, response, FileFacts{std::make_shared<UniqueFd>(), c.size, 0, "video/mp4"});
        EXPECT_EQ(response.status, c.status) << c.range;
        EXPECT_EQ(response.bodyLength(), c.length) << c.range;
        // A single range goes out as a plain 206 and the fallback as a plain 200, so neither may
        // carry a multipart type.
        EXPECT_FALSE(std::string(response.headers["Content-Type"]).starts_with("multipart/")) << c.range;
    }
}

TEST(MultipartBoundary, ComesFromTheSystemSourceOrElseAGenerator) {
    // Delivers at most 7 bytes a call, numbered from 0 again each time, so the caller has to ask
    // repeatedly and append what it gets.
    auto counting = [](void* buffer, std::size_t size) -> std::ptrdiff_t {
        auto* bytes = static_cast<unsigned char*>(buffer);
        for (std::size_t i = 0; i < size && i < 7; ++i) bytes[i] = static_cast<unsigned char>(i);
        return static_cast<std::ptrdiff_t>(std::min<std::size_t>(size, 7));  // short reads
    };
    const std::string fromSource = multipartBoundary(counting);
    // Sixteen hex digits are eight bytes: 00 to 06 from the first call, then 00 from the second.
    // Code that ignored the short count would show something else in the eighth byte.
    EXPECT_EQ(fromSource.substr(0, 16), "0001020304050600");
    EXPECT_EQ(fromSource.size(), 60u);

    // A source that always fails (getrandom blocked by a filter) must not hang the answer.
    int calls = 0;
    auto broken = [&calls](void*, std::size_t) -> std::ptrdiff_t {
        ++calls;
        errno = ENOSYS;
        return -1;
    };
    const std::string a = multipartBoundary(broken);
    const std::string b = multipartBoundary(broken);
    // The count covers both boundaries, so it bounds the retries before the generator takes over.
    EXPECT_LT(calls, 100);
    EXPECT_EQ(a.size(), 60u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    // The fallback must not repeat itself, or two answers would share one boundary.
    EXPECT_NE(a, b);
}

TEST(HttpDate, ReadsTheThreeFormsAndWritesTheFixedOne) {
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The parser is strict: a one-digit day, another zone name, a trailing space, hour 24 or 30
    // February give nullopt. The two-digit year 94 is read as 1994.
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
    // A pair with a bad escape or a semicolon is skipped and the search goes on, so id=%zz&id=ok
    // gives "ok". A key without an equals sign has an empty value, which differs from nullopt for
    // no match. Keys are decoded before they are compared, so i%64 matches id, but letter case
    // counts.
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
