#pragma once
// The files this program treats as videos, by extension: the server lists them and names their
// content type, the application's file dialog offers them. The page keeps its own copy of the
// extensions (frontend/src/convert-logic.js); a server test holds the two lists equal.
#include <array>
#include <cstddef>
#include <string_view>

namespace vidmora {

struct VideoExtension {
    std::string_view extension;  // lower case, dot included
    std::string_view mimeType;
    // Whether the file dialog's filter names it: ".mpg" is matched but left out of the name,
    // which already says "*.mpeg". Extensions a person sees on other files (".mts" from a
    // camcorder beside ".m2ts" from a disc) are each named.
    bool namedInDialog = true;
};

// In the order the dialog and the page show them.
inline constexpr std::array<VideoExtension, 16> kVideoExtensions = {{
    {".mp4", "video/mp4"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".webm", "video/webm"},
    {".wmv", "video/x-ms-wmv"},
    {".flv", "video/x-flv"},
    {".m4v", "video/x-m4v"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg", false},
    {".ts", "video/mp2t"},  // TV recordings
    {".m2ts", "video/mp2t"},
    {".mts", "video/mp2t"},  // AVCHD camcorders
    {".3gp", "video/3gpp"},
    {".ogv", "video/ogg"},
    {".vob", "video/mpeg"},  // DVDs
}};

// Whether a file name ends in one of the extensions, compared without regard to ASCII case.
constexpr bool isVideoFileName(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
    const std::string_view ext = name.substr(dot);
    for (const VideoExtension& video : kVideoExtensions) {
        if (video.extension.size() != ext.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < ext.size() && same; ++i) {
            const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
            same = c == video.extension[i];
        }
        if (same) return true;
    }
    return false;
}

}  // namespace vidmora
