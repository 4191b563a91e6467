/*
 * Looks up embedded files by request path and names their content type. The lookup turns the
 * request into a full table key and compares it as plain text, so case matters and ".." is not
 * resolved. Neither function keeps state, and a found asset points into the caller's table.
 */
#include "base/assets.h"

#include "base/percent.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace vidmora {

namespace {

std::string_view withoutTrailingSlashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which
    // it does not allow.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

const Asset* findAsset(std::span<const Asset> assets, std::string_view prefix, std::string_view requestPath) {
    // Decoding comes before the slashes are stripped, so an escaped leading "%2F" is dropped like
    // a plain one.
    std::optional<std::string> decoded = percentDecode(requestPath, {.rejectEncodedNul = true});
    if (!decoded) return nullptr;
    std::string_view rel = *decoded;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string key(withoutTrailingSlashes(prefix));
    if (!key.empty()) key += '/';
    key += rel;
    // With prefix "frontend/dist/", the request "/assets/" becomes
    // "frontend/dist/assets/index.html", while "/assets" gets no index added.
    if (rel.empty() || rel.back() == '/') key += "index.html";
    auto it = std::ranges::find(assets, std::string_view(key), &Asset::path);
    return it == assets.end() ? nullptr : &*it;
}

std::string_view assetContentType(std::string_view path) {
    struct Entry {
        std::string_view extension, type;
    };
    static constexpr Entry table[] = {
        {".html", "text/html"},        {".htm", "text/html"},
        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"},
        {".map", "application/json"},  {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".ttf", "font/ttf"},
        {".otf", "font/otf"},          {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".webp", "image/webp"},       {".ico", "image/x-icon"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},
        {".vtt", "text/vtt"},          {".webmanifest", "application/manifest+json"},
    };
    std::size_t dot = path.rfind('.');
    std::size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a folder: in "v1.2/readme" the dot is at 2 and the
    // slash at 4, so there is no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    // Only the last extension counts, in any case: "index.js.MAP" is looked up as ".map".
    std::string extension = lowerCase(path.substr(dot));
    for (const Entry& e : table)
        if (e.extension == extension) return e.type;
    return "application/octet-stream";
}

}  // namespace vidmora
