#pragma once
// Looking up the carried page's files by the path the web view asks for.
#include "shell/asset.h"

#include <span>
#include <string_view>

namespace vidmora::shell {

// The asset served at a request path of the app's origin: "/" (and any path ending in "/")
// serves that folder's index.html; percent escapes are decoded. nullptr when there is none.
const Asset* findAsset(std::span<const Asset> assets, std::string_view prefix, std::string_view requestPath);

// Content type by file extension; unknown extensions are served as opaque bytes.
std::string_view mimeTypeFor(std::string_view path);

}  // namespace vidmora::shell
