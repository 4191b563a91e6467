// HTTP dates and the conditional headers: a date that reads writes back to itself, and any
// mix of conditions gives one of the answers they allow.
#include "check.h"
#include "fuzz_input.h"
#include "server/file_response.h"
#include "server/http_date.h"

#include <memory>

using namespace vidmora::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vidmora::fuzz::Input input(data, size);
    const auto modified = static_cast<std::int64_t>(input.u64() % 253402300800ULL);  // up to year 9999

    const std::string_view date = input.line();
    if (auto seconds = parseHttpDate(date)) {
        const std::string written = httpDate(*seconds);
        FUZZ_CHECK(parseHttpDate(written) == seconds);
    }

    Request request;
    request.method = date.size() % 2 == 0 ? "GET" : "HEAD";
    for (const char* name :
         {"If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range", "Range"}) {
        std::string_view value = input.line();
        if (!value.empty()) request.headers.set(name, value);
    }
    Response response;
    serveFile(request, response, FileFacts{std::make_shared<vidmora::UniqueFd>(), 1000, modified, "video/mp4"});
    const unsigned s = response.status;
    FUZZ_CHECK(s == 200 || s == 206 || s == 304 || s == 412 || s == 416);
    if (s == 304 || s == 412) FUZZ_CHECK(response.parts.empty());
    return 0;
}
