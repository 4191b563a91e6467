#pragma once
// The files this program treats as videos, by extension: the server lists them and names their
// content type, the application's file dialog offers them. The page keeps its own copy of the
// extensions (frontend/src/convert-logic.js); a server test holds the two lists equal.
#include <array>
#include <string_view>

namespace vidmora {

struct VideoExtension {
    std::string_view extension;  // lower case, dot included
    std::string_view mimeType;
    // Whether the file dialog's filter names it: ".mpg" is matched but left out of the name,
    // which already says "*.mpeg".
    bool namedInDialog = true;
};

// In the order the dialog and the page show them.
inline constexpr std::array<VideoExtension, 10> kVideoExtensions = {{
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
}};

}  // namespace vidmora
