/*
 * Cuts the extension out of a path's bytes, without touching the file system.
 */
#include "server/fs_util.h"

#include <cctype>

namespace vidmora::server {

std::string lowerExtension(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(base.substr(dot));
    // tolower is undefined for most negative values, which bytes above 127 can have as plain char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace vidmora::server
