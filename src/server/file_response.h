#pragma once
// The standard file answer for an open file: whole, one byte range, or several as
// multipart/byteranges, with the conditional requests of HTTP judged against the file's
// modification time (whole seconds; no entity tag is ever produced).
#include "base/error.h"
#include "server/http.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::server {

struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

enum class RangeProblem { None, Invalid, NoOverlap };

struct ParsedRanges {
    std::vector<ByteRange> ranges;  // empty with RangeProblem::None: no Range header
    RangeProblem problem = RangeProblem::None;
};

// Reads a Range header value against a content size.
ParsedRanges parseRange(std::string_view header, std::int64_t size);

// Fills up to `size` bytes; returns how many, or -1 with errno (getrandom's contract).
using RandomSource = std::function<std::ptrdiff_t(void* buffer, std::size_t size)>;
std::ptrdiff_t systemRandom(void* buffer, std::size_t size);

// 60 hex digits from the source; when it keeps failing, from a seeded generator instead.
std::string multipartBoundary(const RandomSource& source);

struct FileFacts {
    std::shared_ptr<UniqueFd> file;
    std::int64_t size = 0;
    std::int64_t modifiedUnix = 0;  // whole seconds
    std::string contentType;
};

// Fills the response for the request. "Content-Type" and other headers already set on the
// response stay unless the answer replaces them (multipart, errors).
void serveFile(const Request& request, Response& response, const FileFacts& facts);

}  // namespace vidmora::server
