/*
 * Splits path text at its slashes and dots and shapes paths for the ffmpeg tools, without looking
 * at the disk.
 */
#include "converter/file_names.h"

namespace vidmora::converter {

std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // The slash is kept so that "/a" gives the root and not an empty path.
    return cleanPath(path.substr(0, slash + 1));
}

std::string lastElement(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string baseWithoutExtension(std::string_view path) {
    std::string ext;
    for (size_t i = path.size(); i > 0; --i) {
        char c = path[i - 1];
        // A dot in a folder name is no extension: for "/v/a.b/clip" the search stops at the slash
        // and the base is "clip".
        if (c == '/') break;
        if (c == '.') {
            ext = std::string(path.substr(i - 1));
            break;
        }
    }
    std::string base = lastElement(path);
    if (!ext.empty() && base.size() >= ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
        base.resize(base.size() - ext.size());
    }
    return base;
}

std::string toolPathArg(std::string_view path) {
    // An absolute path starts with a slash and so cannot look like an option; an empty one is
    // passed on unchanged.
    if (path.empty() || path.front() == '/') return std::string(path);
    return "./" + std::string(path);
}

}  // namespace vidmora::converter
