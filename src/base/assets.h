#pragma once
// Files carried inside the program (a built web page), and looking them up by request path.
#include <span>
#include <string_view>

namespace vidmora {

// One carried file; the tables are generated at build time by cmake/embed_assets.cmake.
struct Asset {
    std::string_view path;  // "frontend/dist/assets/index.js"
    std::span<const unsigned char> data;
};

// The asset served at a request path under prefix: "/" (and any path ending in "/") serves
// that folder's index.html; percent escapes are decoded. nullptr when there is none.
const Asset* findAsset(std::span<const Asset> assets, std::string_view prefix, std::string_view requestPath);

// Content type of a web page's file by its extension; unknown ones are opaque bytes.
std::string_view assetContentType(std::string_view path);

}  // namespace vidmora
