/*
 * Rewrites paths as text; only absolutePath asks the system anything, namely the working
 * directory. cleanPath does the central work, and joining, making absolute and taking the
 * directory all finish through it. Links are not followed, so "link/.." is dropped even where the
 * link leads elsewhere.
 */
#include "converter/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vidmora::converter {

// Keeps a stack of parts: "/a/./b//../c" becomes "/a/c". A ".." at the root vanishes, while a
// relative path keeps its leading ones, as in "../x".
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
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
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

// Two empty inputs give an empty string, not ".".
std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string joined(a);
    joined += '/';
    joined += b;
    return cleanPath(joined);
}

Result<std::string> absolutePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    std::vector<char> buf(4096);
    // ERANGE means the buffer was too small, so it doubles and tries again; any other error ends
    // the call.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return fail(Error::wrap("getwd: ", Error::fromErrno(errno)));
        buf.resize(buf.size() * 2);
    }
    return joinPath(buf.data(), path);
}

std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // Keeping the slash makes "/a" yield "/" rather than ".".
    return cleanPath(path.substr(0, slash + 1));
}

std::string lastElement(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Only the last extension goes: "a.tar.gz" gives "a.tar", and ".env" gives an empty string.
std::string baseWithoutExtension(std::string_view path) {
    std::string ext;
    for (size_t i = path.size(); i > 0; --i) {
        char c = path[i - 1];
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

// The "./" keeps a relative name such as "-x.mp4" from being read as an option, or "a:b" as a
// protocol.
std::string toolPathArg(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::string(path);
    return "./" + std::string(path);
}

}  // namespace vidmora::converter
