/*
 * Answers the HTTP requests for folder listings, videos, subtitles and posters by filling in a
 * Response. The three delivery handlers share one path: locateFile checks the method, settings and
 * identifier, openForDelivery opens the file, and the handler then attaches it or passes it to
 * serveFile. A helper that gives nullopt has already written the error, so its caller just
 * returns. Settings are fetched for each request through currentConfig. The state kept here
 * between requests is the folder override, which threads may read and replace at the same time.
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

// Allocated once and never deleted, so a request thread still running at process exit can load
// from it. The atomic shared pointer lets a reader keep the string it loaded while another thread
// stores a new one.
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

// Compares text only, so both paths must already be absolute and in the same form, and absRoot
// must not be empty because back() is called on it. The added separator keeps siblings out: with
// root "/media" the prefix is "/media/", which "/media2/a.mp4" does not begin with.
bool insideRoot(const std::string& path, const std::string& absRoot) {
    if (path == absRoot) return true;
    // A root of "/" already ends with the separator.
    std::string prefix = absRoot.back() == '/' ? absRoot : absRoot + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// Opens a regular file for reading. Other kinds (FIFOs, devices, sockets) are refused: they
// have no length to range over and a FIFO would block the connection forever.
struct OpenedFile {
    // Shared, so the response can hold the descriptor open after the handler has returned.
    std::shared_ptr<UniqueFd> fd;
    struct stat st;
};
// NotRegular becomes a 404 in openForDelivery, while Failed becomes a 500 with the system's
// message.
enum class OpenProblem { NotRegular, Failed };
std::expected<OpenedFile, std::pair<OpenProblem, Error>> openRegular(const std::string& path) {
    // O_NONBLOCK makes opening a FIFO without a writer return at once, so the type check below is
    // reached. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(std::pair{OpenProblem::Failed, pathError("open", path, errno)});
    struct stat st {};
    // Asks the open descriptor rather than the path, so type, size and time belong to the very
    // file that will be sent, even if the name is given to another file meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(std::pair{OpenProblem::Failed, pathError("stat", path, errno)});
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::pair{OpenProblem::NotRegular, Error("not a regular file")});
    return OpenedFile{std::make_shared<UniqueFd>(std::move(fd)), st};
}

// True when an element of the identifier begins with a dot: the listing never names such
// entries, and the poster endpoint does not make pictures of them.
bool namesHiddenEntry(std::string_view id) {
    // Takes the same trimming as resolveFileID, so leading blanks cannot make the two judge
    // different names.
    const std::string clean = cleanPath(trimUnicodeSpace(id));
    std::string_view rest = clean;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        // Looks at one path element per round: "films/.cache/a.mp4" passes "films", then stops at
        // ".cache/a.mp4" with true. A remainder of just "." is the folder itself, not a hidden
        // name.
        if (rest.front() == '.' && rest != ".") return true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

// Whether locateFile turns away identifiers with a dot-led element; handlePoster asks for Refused,
// and the video and subtitle handlers keep the default.
enum class HiddenNames { Served, Refused };

// Steps shared by the delivery endpoints: method, settings, identifier and file status.
// Gives the path to serve, or nullopt when the response already holds the error.
std::optional<std::string> locateFile(const Request& request, Response& response,
                                      HiddenNames hidden = HiddenNames::Served) {
    if (request.method != "GET") {
        writeError(response, 405, "method not allowed");
        return std::nullopt;
    }
    const Config config = currentConfig();
    // Trimmed before the test, so a folder setting of blanks alone counts as not configured.
    const std::string root(trimUnicodeSpace(config.MediaFolder));
    if (root.empty()) {
        writeError(response, 404, "media folder not configured");
        return std::nullopt;
    }
    // A request without an id becomes an empty one, which resolveFileID reports as NotExist and so
    // ends as a 404.
    const std::string id = request.queryValue("id").value_or("");
    auto path = resolveFileID(root, id);
    if (!path) {
        if (path.error() == ResolveFailure::Invalid)
            writeError(response, 400, "invalid id");
        else
            writeError(response, 404, "file not found");
        return std::nullopt;
    }
    // Comes after the identifier is resolved, so a malformed one still gets its 400. The message
    // is the same as for a missing file, so the answer does not tell whether the hidden file
    // exists.
    if (hidden == HiddenNames::Refused && namesHiddenEntry(id)) {
        writeError(response, 404, "file not found");
        return std::nullopt;
    }
    // Follows symbolic links, so the checks below judge the link's target.
    auto st = statPath(*path, true);
    if (!st) {
        if (isNotFound(st.error()))
            writeError(response, 404, "file not found");
        else
            writeError(response, 500, st.error().message());
        return std::nullopt;
    }
    // Only folders are turned away here; FIFOs, devices and sockets are caught by openRegular.
    if (S_ISDIR(st->st_mode)) {
        writeError(response, 404, "file not found");
        return std::nullopt;
    }
    return *path;
}

// Opens what locateFile found and turns a failure into the response: a file that may not be read
// gives a 500, anything but a regular file the same 404 as a missing one.
std::optional<OpenedFile> openForDelivery(const std::string& path, Response& response) {
    auto opened = openRegular(path);
    if (opened) return std::move(*opened);
    if (opened.error().first == OpenProblem::NotRegular)
        writeError(response, 404, "file not found");
    else
        writeError(response, 500, opened.error().second.message());
    return std::nullopt;
}

}  // namespace

void overrideMediaFolder(std::optional<std::string> folder) {
    // An empty string is stored as a real override and means no folder is shared; only nullopt
    // stores a null pointer and brings back the saved folder.
    folderOverride().store(folder ? std::make_shared<const std::string>(std::move(*folder)) : nullptr);
}

Config currentConfig() {
    Config config = LoadConfig();
    // Loads the pointer once and holds it through the copy, so a concurrent overrideMediaFolder
    // cannot free the string in between. The port still comes from the settings file.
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
// For listings that arrive as finished JSON text; writeJSON is for values that still need
// encoding.
void writeListing(Response& response, std::string json) {
    response.set("Content-Type", "application/json");
    response.body = std::move(json);
    response.body += '\n';
}
}  // namespace

void writeJSON(Response& response, const json::value& value) {
    response.set("Content-Type", "application/json");
    response.body = toWireJson(value);
    response.body += '\n';
    // Drops an attached file and its parts, so an error written late carries only its JSON body.
    response.file.reset();
    response.parts.clear();
}

void writeError(Response& response, unsigned status, std::string_view message) {
    response.status = status;
    json::object body;
    body["error"] = message;
    writeJSON(response, body);
}

// Works on the path's text and does not ask whether the file exists; locateFile does that next.
// With root "/media", the identifier " films/a.mp4 " gives "/media/films/a.mp4".
std::expected<std::string, ResolveFailure> resolveFileID(std::string_view rootText, std::string_view idText) {
    const std::string_view root = trimUnicodeSpace(rootText);
    const std::string_view id = trimUnicodeSpace(idText);
    if (root.empty() || id.empty()) return std::unexpected(ResolveFailure::NotExist);
    // The search for ".." covers the whole text and not just whole elements, so a name like
    // "a..b.mp4" is refused too.
    if (id.front() == '/' || id.find("..") != std::string_view::npos || hasNul(id) || hasNul(root))
        return std::unexpected(ResolveFailure::Invalid);
    auto path = absolutePath(joinPath(root, id));
    if (!path) return std::unexpected(ResolveFailure::Absolute);
    auto absRoot = absolutePath(root);
    if (!absRoot) return std::unexpected(ResolveFailure::Absolute);
    if (!insideRoot(*path, *absRoot)) return std::unexpected(ResolveFailure::Invalid);
    return *path;
}

// An unset or missing media folder gives an empty listing rather than an error, while a bad or
// missing subfolder below it gives a 400 or 404.
void handleFiles(const Request& request, Response& response) {
    if (request.method != "GET") {
        writeError(response, 405, "method not allowed");
        return;
    }
    const Config config = currentConfig();
    const std::string root(trimUnicodeSpace(config.MediaFolder));
    if (root.empty()) {
        logLine("[server] media folder not configured");
        writeListing(response, std::string(emptyListingJson()));
        return;
    }
    // Only a missing root ends here. Other failures, such as a NUL byte in the root or a denied
    // permission, fall through to the checks below, which answer with an error.
    if (auto st = statPath(root, true); !st && st.error().is(std::errc::no_such_file_or_directory)) {
        logf("[server] media folder does not exist: {}", root);
        writeListing(response, std::string(emptyListingJson()));
        return;
    }

    const std::string requested(trimUnicodeSpace(request.queryValue("path").value_or("")));
    // A view into requested, which must stay alive and unchanged until the listing is built.
    // Slashes are stripped at both ends, so "/films/2020/" becomes "films/2020".
    std::string_view rel = requested;
    if (rel == "/") rel = {};
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);

    auto target = absolutePath(joinPath(root, rel));
    auto absRoot = absolutePath(root);
    // The NUL test stands before the target is passed to any system call.
    if (!target || !absRoot || hasNul(rel) || hasNul(root)) {
        writeError(response, 400, "invalid path");
        return;
    }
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
    std::optional<std::string> parentPath;
    // The top folder has no parent and leaves this as nullopt. "films" has the top as parent,
    // given as an empty string, and "films/2020" gives "/films".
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
    auto path = locateFile(request, response);
    if (!path) return;
    auto opened = openForDelivery(*path, response);
    if (!opened) return;
    const std::string contentType(mimeTypeFor(*path));
    // Set before serveFile, which removes it for a 304 and replaces it when several ranges are
    // sent.
    response.set("Content-Type", contentType);
    response.set("Accept-Ranges", "bytes");
    serveFile(request, response,
              FileFacts{opened->fd, static_cast<std::int64_t>(opened->st.st_size),
                        static_cast<std::int64_t>(opened->st.st_mtim.tv_sec), contentType});
}

void handleVTT(const Request& request, Response& response) {
    auto path = locateFile(request, response);
    if (!path) return;
    auto opened = openForDelivery(*path, response);
    if (!opened) return;
    // Sent from the open file rather than read into memory: the endpoint hands out any file
    // in the media folder, and a video asked for here must not cost its size in RAM.
    response.status = 200;
    response.set("Content-Type", "text/vtt; charset=utf-8");
    response.file = opened->fd;
    response.parts.clear();
    // An empty file gets no part at all, so the answer is a 200 with an empty body. Range headers
    // are not looked at here.
    if (opened->st.st_size > 0)
        response.parts.emplace_back(FileRange{0, static_cast<std::int64_t>(opened->st.st_size)});
}

}  // namespace vidmora::server

namespace vidmora::server {

namespace {

// Whether the client's copy (If-None-Match) is the poster we have.
bool clientHas(const Request& request, std::string_view etag) {
    // Goes through the comma-separated list and compares each tag without its weak mark: W/"abc"
    // matches the entity tag "abc". A lone star matches any poster.
    const std::string header = request.header("If-None-Match");
    std::string_view rest = header;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view tag = trimUnicodeSpace(rest.substr(0, comma));
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == "*" || tag == etag) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

void handlePoster(const Request& request, Response& response) {
    auto path = locateFile(request, response, HiddenNames::Refused);
    if (!path) return;
    auto opened = openForDelivery(*path, response);
    if (!opened) return;
    const struct stat& st = opened->st;
    // The open was needed only to make sure of a readable regular file and to get its size and
    // time; st stays valid because it lives in opened, not in the descriptor.
    opened->fd.reset();  // ffprobe and ffmpeg open it themselves
    // Built from path, size and modification time in nanoseconds, so a video replaced under the
    // same name normally gets a different key. 5 seconds and 7 nanoseconds become 5000000007.
    const PosterKey key{*path, static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    PosterAnswer answer = posterFor(key);
    switch (answer.kind) {
        case PosterAnswer::Kind::NoPicture:
            return writeError(response, 404, "no poster: " + answer.message);
        case PosterAnswer::Kind::Busy:
            writeError(response, 503, answer.message);
            // Set after writeError, which fills in the status and JSON body but leaves this header
            // alone.
            response.set("Retry-After", std::to_string(kPosterRetryAfterSeconds));
            return;
        case PosterAnswer::Kind::Failed:
            return writeError(response, 500, answer.message);
        case PosterAnswer::Kind::Poster:
            break;
    }
    // Both headers go on before the comparison, so a 304 carries them as well as a full answer.
    response.set("ETag", answer.etag);
    response.set("Cache-Control", "max-age=86400");
    // Must be settled before serveFile, which is not given the tag and recognises only a star in
    // If-None-Match.
    if (clientHas(request, answer.etag)) {
        response.status = 304;
        // serveFile is skipped on this path, so the date is added here; 0 stands for an unknown
        // time, as it does there.
        if (answer.modifiedUnix != 0) response.set("Last-Modified", httpDate(answer.modifiedUnix));
        return;
    }
    response.set("Content-Type", "image/jpeg");
    serveFile(request, response, FileFacts{answer.file, answer.size, answer.modifiedUnix, "image/jpeg"});
}

}  // namespace vidmora::server
