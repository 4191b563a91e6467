#include "server/media_file.h"

#include "base/file_io.h"
#include "base/path_text.h"
#include "base/trim.h"
#include "server/api.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace vidmora::server {

namespace {

// True when an element of the identifier begins with a dot: the listing never names such
// entries, and the poster endpoint does not make pictures of them.
bool namesHiddenEntry(std::string_view id) {
    const std::string clean = cleanPath(trimUnicodeSpace(id));
    std::string_view rest = clean;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        if (rest.front() == '.' && rest != ".") return true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

MediaFileError notFound() { return {404, "file not found"}; }

}  // namespace

std::expected<MediaFile, MediaFileError> openMediaFile(const Config& settings, std::string_view id,
                                                       HiddenNames hidden) {
    const std::string root(trimUnicodeSpace(settings.MediaFolder));
    if (root.empty()) return std::unexpected(MediaFileError{404, "media folder not configured"});
    auto path = resolveFileID(root, id);
    if (!path) {
        if (path.error() == ResolveFailure::Invalid) return std::unexpected(MediaFileError{400, "invalid id"});
        return std::unexpected(notFound());
    }
    if (hidden == HiddenNames::Refused && namesHiddenEntry(id)) return std::unexpected(notFound());
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::unexpected(notFound());
        return std::unexpected(MediaFileError{500, pathError("open", *path, err).message()});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(MediaFileError{500, pathError("stat", *path, errno).message()});
    // Directories, FIFOs, devices and sockets have no length to range over.
    if (!S_ISREG(st.st_mode)) return std::unexpected(notFound());
    MediaFile file;
    file.contentType = mimeTypeFor(*path);
    file.path = std::move(*path);
    file.fd = std::make_shared<UniqueFd>(std::move(fd));
    file.size = static_cast<std::int64_t>(st.st_size);
    file.modifiedUnix = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    file.modifiedNs = file.modifiedUnix * 1'000'000'000 + st.st_mtim.tv_nsec;
    return file;
}

std::optional<MediaFile> openRequestedFile(const Request& request, Response& response, HiddenNames hidden) {
    if (request.method != "GET") {
        writeError(response, 405, "method not allowed");
        return std::nullopt;
    }
    auto file = openMediaFile(currentConfig(), request.queryValue("id").value_or(""), hidden);
    if (!file) {
        writeError(response, file.error().status, file.error().message);
        return std::nullopt;
    }
    return std::move(*file);
}

}  // namespace vidmora::server
