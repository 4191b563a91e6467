/*
 * Resolves an identifier by joining it to the root, making both paths absolute and accepting the
 * result only if its text still lies under the root. The content type is a separate lookup that
 * goes by the extension alone.
 */
#include "server/media_path.h"

#include "base/file_io.h"
#include "base/path_text.h"
#include "base/trim.h"
#include "base/video_extensions.h"
#include "server/fs_util.h"

namespace vidmora::server {

bool insideRoot(const std::string& path, const std::string& absRoot) {
    if (path == absRoot) return true;
    // A root of "/" already ends with the separator.
    std::string prefix = absRoot.back() == '/' ? absRoot : absRoot + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

std::string_view mimeTypeFor(std::string_view path) {
    const std::string ext = lowerExtension(path);
    for (const VideoExtension& video : kVideoExtensions)
        if (video.extension == ext) return video.mimeType;
    return "application/octet-stream";
}

std::expected<std::string, ResolveFailure> resolveFileID(std::string_view rootText, std::string_view idText) {
    const std::string_view root = trimUnicodeSpace(rootText);
    const std::string_view id = trimUnicodeSpace(idText);
    if (root.empty() || id.empty()) return std::unexpected(ResolveFailure::NotExist);
    // The search for ".." looks at the text, not at path elements, so a name such as a..b.mp4 is
    // Invalid too.
    if (id.front() == '/' || id.find("..") != std::string_view::npos || hasNul(id) || hasNul(root))
        return std::unexpected(ResolveFailure::Invalid);
    auto path = absolutePath(joinPath(root, id));
    if (!path) return std::unexpected(ResolveFailure::Absolute);
    auto absRoot = absolutePath(root);
    if (!absRoot) return std::unexpected(ResolveFailure::Absolute);
    if (!insideRoot(*path, *absRoot)) return std::unexpected(ResolveFailure::Invalid);
    return *path;
}

}  // namespace vidmora::server
