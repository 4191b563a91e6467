#include "server/fs_util.h"

#include "base/quote.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>

namespace vidmora::server {

namespace {

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
    while (!text.empty()) {
        Utf8Rune r = decodeUtf8(text);
        if (!r.valid || !isUnicodeSpace(r.codePoint)) break;
        text.remove_prefix(static_cast<std::size_t>(r.length));
    }
    while (!text.empty()) {
        // Step back to the lead byte of the last sequence (at most four bytes).
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        Utf8Rune r = decodeUtf8(text.substr(start));
        if (!r.valid || static_cast<std::size_t>(r.length) != text.size() - start ||
            !isUnicodeSpace(r.codePoint))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string lowerExtension(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(base.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

Result<void> mkdirAll(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return fail(pathError("mkdir", path, ENOTDIR));
    }
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    std::size_t slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto r = mkdirAll(parent.substr(0, slash), mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
        return fail(pathError("mkdir", path, err));
    }
    return ok();
}

}  // namespace vidmora::server
