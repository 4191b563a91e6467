// Range headers against any content size, up to the largest: every range lies inside the
// content, and the answer's length is true and never wraps.
#include "check.h"
#include "fuzz_input.h"
#include "server/file_response.h"

#include <limits>
#include <memory>

using namespace vidmora::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vidmora::fuzz::Input input(data, size);
    const auto contentSize = static_cast<std::int64_t>(input.u64() & std::numeric_limits<std::int64_t>::max());
    Request request;
    request.method = "GET";
    request.headers.set("Range", input.rest());
    // What the server parses is the field as stored, white space around it already gone.
    const std::string header(request.headers["Range"]);

    const ParsedRanges parsed = parseRange(header, contentSize);
    FUZZ_CHECK(parsed.problem == RangeProblem::None || parsed.ranges.empty());
    for (const ByteRange& r : parsed.ranges) {
        FUZZ_CHECK(r.start >= 0 && r.length > 0);
        FUZZ_CHECK(r.start < contentSize && r.length <= contentSize - r.start);
    }

    Response response;
    serveFile(request, response, FileFacts{std::make_shared<vidmora::UniqueFd>(), contentSize, 0, "video/mp4"});
    const std::int64_t length = response.bodyLength();
    FUZZ_CHECK(length >= 0);
    if (response.status == 200) FUZZ_CHECK(length == contentSize);
    // Only a multipart body is a sum (ranges plus part headers), saturating at the largest
    // value; such a body falls back to the whole file. A single range of the largest content
    // is that length truly.
    if (response.status == 206 && parsed.ranges.size() > 1)
        FUZZ_CHECK(length < std::numeric_limits<std::int64_t>::max());
    if (response.status == 206 && parsed.ranges.size() == 1) FUZZ_CHECK(length == parsed.ranges.front().length);
    if (response.status == 206) FUZZ_CHECK(length <= contentSize || parsed.ranges.size() > 1);
    return 0;
}
