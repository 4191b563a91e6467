/*
 * Splits the dropped text into lines and turns each local file URI into a decoded path, keeping
 * their order and any duplicates.
 */
#include "shell/uri_list.h"

#include "base/percent.h"
#include "base/trim.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace vidmora::shell {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::ranges::equal(s.substr(0, prefix.size()), prefix, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::optional<std::string> pathFromFileUri(std::string_view uri) {
    if (!startsWithNoCase(uri, "file://")) return std::nullopt;
    std::string_view rest = uri.substr(7);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !(host.size() == 9 && startsWithNoCase(host, "localhost"))) return std::nullopt;
    std::string_view path = rest.substr(slash);
    // A query or fragment is no part of a file's name.
    path = path.substr(0, path.find_first_of("?#"));
    // Decoding comes after the cut, so an encoded "#" survives: "/a%23b#x" becomes "/a%23b", then
    // "/a#b".
    return percentDecode(path, {.rejectEncodedNul = true});
}

}  // namespace

std::vector<std::string> pathsFromUriList(std::string_view text) {
    std::vector<std::string> paths;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // Also strips the "\r" of a CRLF line end.
        std::string_view line = trimAsciiSpace(text.substr(0, end), " \t\r");
        // The last line may lack a newline; npos + 1 would wrap to 0 and repeat the same text
        // forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (std::optional<std::string> path = pathFromFileUri(line)) paths.push_back(std::move(*path));
    }
    return paths;
}

}  // namespace vidmora::shell
