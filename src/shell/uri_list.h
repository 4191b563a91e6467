#pragma once
// Turning dragged file URIs into file-system paths.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::shell {

// %XX escapes decoded; nullopt for a malformed escape or an encoded NUL.
std::optional<std::string> percentDecode(std::string_view s);

// The local absolute paths named by a text/uri-list: comment lines are skipped, and URIs
// that are not local file URIs (another scheme or another host) are left out.
std::vector<std::string> pathsFromUriList(std::string_view text);

}  // namespace vidmora::shell
