/*
 * Cleans a path by splitting it at slashes into views of the input, keeping a stack of surviving
 * elements and joining them again. Joining and making absolute both build a longer path and hand
 * it to the same cleaning. Links are not consulted, so "a/link/.." becomes "a" wherever link
 * points.
 */
#include "base/path_text.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vidmora {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        // "a/../../b" pushes and pops "a", keeps the second ".." and ends as "../b"; "/a/../../b"
        // drops it and ends as "/b".
        if (part == "..") {
            // Only leading ".." elements of a relative path are ever kept, so one at the back
            // means there is nothing left to remove.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
    if (b.empty()) return cleanPath(a);
    // A leading slash in b does not restart the path: "/a" and "/b" give "/a/b".
    std::string joined(a);
    joined += '/';
    joined += b;
    return cleanPath(joined);
}

Result<std::string> absolutePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return fail(Error::wrap("getwd: ", Error::fromErrno(errno)));
        buf.resize(buf.size() * 2);
    }
    // An empty path yields the working folder itself.
    return joinPath(buf.data(), path);
}

}  // namespace vidmora
