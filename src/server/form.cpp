/*
 * Scans the query pair by pair from the left, decoding as it goes, and stops at the first usable
 * match.
 */
#include "server/form.h"

#include "base/percent.h"

namespace vidmora::server {

std::optional<std::string> formValue(std::string_view rawQuery, std::string_view key) {
    while (!rawQuery.empty()) {
        std::size_t amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        std::size_t eq = pair.find('=');
        auto name = percentDecode(pair.substr(0, eq), {.plusIsSpace = true});
        if (!name || *name != key) continue;
        // A bare "a" without "=" counts as present, with an empty value.
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                                   {.plusIsSpace = true});
        // The search goes on: "a=%zz&a=1" gives "1" for "a".
        if (!value) continue;
        return value;
    }
    return std::nullopt;
}

}  // namespace vidmora::server
