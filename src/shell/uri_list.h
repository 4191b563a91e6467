#pragma once
// Turning dragged file URIs into file-system paths.
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::shell {

// The local absolute paths named by a text/uri-list: comment lines are skipped, and URIs
// that are not local file URIs (another scheme or another host) are left out.
std::vector<std::string> pathsFromUriList(std::string_view text);

}  // namespace vidmora::shell
