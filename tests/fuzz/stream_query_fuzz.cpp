// The stream endpoints' query parameters (plan, n, stream): what they accept is exactly the
// canonical form, and the same text always means the same plan or index.
#include "check.h"
#include "fuzz_input.h"
#include "server/http.h"
#include "server/segment_endpoints.h"
#include "server/stream_plan.h"

#include <string>

using namespace vidmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    server::Request request;
    request.rawQuery = std::string(input.rest());
    for (const char* key : {"n", "stream"}) {
        const auto text = request.queryValue(key);
        if (!text) continue;
        const auto n = server::parseIndex(*text);
        bool digits = !text->empty();
        for (char c : *text) digits = digits && c >= '0' && c <= '9';
        if (n) {
            FUZZ_CHECK(digits);
            std::string canonical = std::to_string(*n);
            FUZZ_CHECK(text->size() >= canonical.size() && text->ends_with(canonical));
        } else if (digits) {
            FUZZ_CHECK(text->size() > 19);  // only numbers past the range are refused
        }
    }
    if (const auto token = request.queryValue("plan")) {
        if (const auto plan = server::parsePlanToken(*token)) {
            FUZZ_CHECK(server::planToken(*plan) == *token);
            FUZZ_CHECK(plan->video >= -1 && plan->audio >= -1);
        }
    }
    return 0;
}
