/*
 * Answers the media server's requests for folder listings, videos, subtitles and posters.
 * handleFiles works out a folder below the configured root itself and sends JSON; the other
 * handlers start from openRequestedFile and stop when it yields no file. File contents are handed
 * on as an open descriptor instead of being copied into the response body. The settings are loaded
 * anew for a listing, with an override of the media folder laid over them. Errors go out as a JSON
 * object through writeError.
 */
#include "server/api.h"

#include "base/file_io.h"
#include "base/json_wire.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/trim.h"
#include "base/video_extensions.h"
#include "server/config.h"
#include "server/file_response.h"
#include "server/fs_util.h"
#include "server/http_date.h"
#include "server/listing.h"
#include "server/media_file.h"
#include "server/poster_service.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>

namespace vidmora::server {

namespace json = boost::json;

namespace {

// Allocated once and never freed, so that no static destructor takes it away from a thread still
// serving a request. A null pointer inside means that no override is set. A reader keeps its own
// share of the string, so another thread may replace the override meanwhile.
std::atomic<std::shared_ptr<const std::string>>& folderOverride() {
    static auto* value = new std::atomic<std::shared_ptr<const std::string>>();
    return *value;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// File status; a path with a NUL byte can never name a file (and would be cut short by the
// system call), so it fails as an invalid argument.
Result<struct stat> statPath(const std::string& path, bool follow) {
    if (hasNul(path)) return fail(pathError(follow ? "stat" : "lstat", path, EINVAL));
    struct stat st {};
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return fail(pathError(follow ? "stat" : "lstat", path, errno));
    return st;
}

// A path running through a file (ENOTDIR) names nothing, just like a missing one.
bool isNotFound(const Error& e) {
    return e.is(std::errc::no_such_file_or_directory) || e.is(std::errc::not_a_directory);
}

// Compares text only, so both paths must already be absolute, and absRoot must not be empty
// because its last character is read. The separator in the prefix matters: with the root "/media",
// "/media/a.mp4" is inside but "/media2/a.mp4" is not.
bool insideRoot(const std::string& path, const std::string& absRoot) {
    if (path == absRoot) return true;
    // A root of "/" already ends with the separator.
    std::string prefix = absRoot.back() == '/' ? absRoot : absRoot + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Passing nothing removes the override, and the saved folder counts again.
void overrideMediaFolder(std::optional<std::string> folder) {
    folderOverride().store(folder ? std::make_shared<const std::string>(std::move(*folder)) : nullptr);
}

Config currentConfig() {
    Config config = LoadConfig();
    if (auto folder = folderOverride().load()) config.MediaFolder = *folder;
    return config;
}

std::string_view mimeTypeFor(std::string_view path) {
    const std::string ext = lowerExtension(path);
    for (const VideoExtension& video : kVideoExtensions)
        if (video.extension == ext) return video.mimeType;
    return "application/octet-stream";
}

namespace {
// For JSON that is already text. The status is left as it is, so a listing goes out with the
// response's default one.
void writeListing(Response& response, std::string json) {
    response.set("Content-Type", "application/json");
    response.body = std::move(json);
    response.body += '\n';
}
}  // namespace

// Drops any file and parts set earlier, so the JSON body is all that is left to send. The status
// is the caller's to set.
void writeJSON(Response& response, const json::value& value) {
    response.set("Content-Type", "application/json");
    response.body = toWireJson(value);
    response.body += '\n';
    response.file.reset();
    response.parts.clear();
}

void writeError(Response& response, unsigned status, std::string_view message) {
    response.status = status;
    json::object body;
    body["error"] = message;
    writeJSON(response, body);
}

// Turns a client's identifier, a path relative to the media root, into an absolute path: the root
// "/media" and "films/a.mp4" give "/media/films/a.mp4". NotExist only means that the root or the
// identifier was blank; whether the file exists is not looked at here.
std::expected<std::string, ResolveFailure> resolveFileID(std::string_view rootText, std::string_view idText) {
    const std::string_view root = trimUnicodeSpace(rootText);
    const std::string_view id = trimUnicodeSpace(idText);
    if (root.empty() || id.empty()) return std::unexpected(ResolveFailure::NotExist);
    // Two dots are refused wherever they stand, so a name like "a..b.mp4" is turned away as well.
    if (id.front() == '/' || id.find("..") != std::string_view::npos || hasNul(id) || hasNul(root))
        return std::unexpected(ResolveFailure::Invalid);
    auto path = absolutePath(joinPath(root, id));
    if (!path) return std::unexpected(ResolveFailure::Absolute);
    auto absRoot = absolutePath(root);
    if (!absRoot) return std::unexpected(ResolveFailure::Absolute);
    // Judges the joined result, whatever the checks on the identifier's text let through.
    if (!insideRoot(*path, *absRoot)) return std::unexpected(ResolveFailure::Invalid);
    return *path;
}

void handleFiles(const Request& request, Response& response) {
    if (request.method != "GET") {
        writeError(response, 405, "method not allowed");
        return;
    }
    const Config config = currentConfig();
    const std::string root(trimUnicodeSpace(config.MediaFolder));
    // With no folder configured, or one that is gone, the page gets an empty listing and not an
    // error.
    if (root.empty()) {
        logLine("[server] media folder not configured");
        writeListing(response, std::string(emptyListingJson()));
        return;
    }
    // Only a missing root ends here. Other failures are left to the check of the target folder
    // below, which picks the status for them.
    if (auto st = statPath(root, true); !st && st.error().is(std::errc::no_such_file_or_directory)) {
        logf("[server] media folder does not exist: {}", root);
        writeListing(response, std::string(emptyListingJson()));
        return;
    }

    const std::string requested(trimUnicodeSpace(request.queryValue("path").value_or("")));
    // A view into `requested`, which must therefore outlive it. Slashes at both ends come off, so
    // "/films/old/" becomes "films/old", and the root itself becomes an empty path.
    std::string_view rel = requested;
    if (rel == "/") rel = {};
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);

    auto target = absolutePath(joinPath(root, rel));
    auto absRoot = absolutePath(root);
    if (!target || !absRoot || hasNul(rel) || hasNul(root)) {
        writeError(response, 400, "invalid path");
        return;
    }
    // Two dots in the path are not refused outright as resolveFileID does; the comparison of the
    // absolute paths decides.
    if (!insideRoot(*target, *absRoot)) {
        writeError(response, 400, "path outside media root");
        return;
    }
    auto st = statPath(*target, true);
    if (!st) {
        if (isNotFound(st.error()))
            writeError(response, 404, "folder not found");
        else
            writeError(response, 500, st.error().message());
        return;
    }
    if (!S_ISDIR(st->st_mode)) {
        writeError(response, 404, "path is not a folder");
        return;
    }
    // The root has no parent at all, which differs from an empty one: "films" gets an empty
    // parent, meaning the root, and "films/old" gets "/films".
    std::optional<std::string> parentPath;
    if (!rel.empty()) {
        std::size_t slash = rel.rfind('/');
        parentPath = slash == std::string_view::npos ? std::string() : "/" + std::string(rel.substr(0, slash));
    }
    auto json = listingJson(ListingPlace{*target, rel, std::move(parentPath)});
    if (!json) {
        writeError(response, 500, json.error().message());
        return;
    }
    writeListing(response, std::move(*json));
}

void handleVideo(const Request& request, Response& response) {
    auto file = openRequestedFile(request, response);
    // No answer is written here when there is no file, as openRequestedFile has the response and
    // fills it in.
    if (!file) return;
    const std::string contentType(file->contentType);
    response.set("Content-Type", contentType);
    response.set("Accept-Ranges", "bytes");
    serveFile(request, response, FileFacts{file->fd, file->size, file->modifiedUnix, contentType});
}

void handleVTT(const Request& request, Response& response) {
    auto file = openRequestedFile(request, response);
    if (!file) return;
    // Sent from the open file rather than read into memory: the endpoint hands out any file
    // in the media folder, and a video asked for here must not cost its size in RAM.
    response.status = 200;
    response.set("Content-Type", "text/vtt; charset=utf-8");
    response.file = file->fd;
    response.parts.clear();
    // One part spans the whole file, and the request's headers are not consulted here. An empty
    // file gets no part.
    if (file->size > 0) response.parts.emplace_back(FileRange{0, file->size});
}

}  // namespace vidmora::server

namespace vidmora::server {

namespace {

// Whether the client's copy (If-None-Match) is the poster we have.
bool clientHas(const Request& request, std::string_view etag) {
    // Kept in a local string because the views below point into it.
    const std::string header = request.header("If-None-Match");
    std::string_view rest = header;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        // Without a comma the count is npos, and substr takes all that is left.
        std::string_view tag = trimUnicodeSpace(rest.substr(0, comma));
        // Weak and strong tags count as equal, as is usual for If-None-Match. The header W/"a1",
        // "b2" matches the entity tag "a1" as well as "b2"; the quotes are part of the comparison.
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == "*" || tag == etag) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

void handlePoster(const Request& request, Response& response) {
    auto file = openRequestedFile(request, response, HiddenNames::Refused);
    if (!file) return;
    // Size and modification time belong to the key, so a video replaced under the same name asks
    // for a new poster.
    const PosterKey key{file->path, file->size, file->modifiedNs};
    file->fd.reset();  // ffprobe and ffmpeg open it themselves
    PosterAnswer answer = posterFor(key);
    switch (answer.kind) {
        case PosterAnswer::Kind::NoPicture:
            return writeError(response, 404, "no poster: " + answer.message);
        case PosterAnswer::Kind::Busy:
            // Being busy is temporary, so the client is told when to ask again, unlike the 404 for
            // a video that yields no picture.
            writeError(response, 503, answer.message);
            response.set("Retry-After", std::to_string(kPosterRetryAfterSeconds));
            return;
        case PosterAnswer::Kind::Failed:
            return writeError(response, 500, answer.message);
        case PosterAnswer::Kind::Poster:
            break;
    }
    // Set before the comparison so that the 304 carries both headers too and renews the client's
    // copy for another day.
    response.set("ETag", answer.etag);
    response.set("Cache-Control", "max-age=86400");
    if (clientHas(request, answer.etag)) {
        response.status = 304;
        // A time of 0 stands for an unknown one and is left out. serveFile is not reached on this
        // path, so the header is set here.
        if (answer.modifiedUnix != 0) response.set("Last-Modified", httpDate(answer.modifiedUnix));
        return;
    }
    response.set("Content-Type", "image/jpeg");
    serveFile(request, response, FileFacts{answer.file, answer.size, answer.modifiedUnix, "image/jpeg"});
}

}  // namespace vidmora::server
