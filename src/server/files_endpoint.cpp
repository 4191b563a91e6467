// GET /api/files: one folder of the media folder as JSON (built by listing.h).
#include "base/file_io.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/trim.h"
#include "server/api.h"
#include "server/listing.h"

#include <sys/stat.h>

#include <utility>

namespace vidmora::server {

namespace {

// File status; a path with a NUL byte fails as an invalid argument.
Result<struct stat> statPath(const std::string& path) {
    // stat would read the path only up to the NUL and answer for a shorter one, so "a\0b" is
    // refused here rather than checked as "a".
    if (hasNul(path)) return fail(pathError("stat", path, EINVAL));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
    return st;
}

// A path running through a file (ENOTDIR) names nothing, just like a missing one.
bool isNotFound(const Error& e) {
    return e.is(std::errc::no_such_file_or_directory) || e.is(std::errc::not_a_directory);
}

void writeListing(Response& response, std::string json) {
    response.set("Content-Type", "application/json");
    response.body = std::move(json);
    response.body += '\n';
}

}  // namespace

// Settles the root first, then the requested folder, and calls listingJson once both the check
// against the root and the stat have passed.
void handleFiles(const Request& request, Response& response) {
    if (request.method != "GET") {
        writeError(response, 405, "method not allowed");
        return;
    }
    // One copy serves the whole request, so the root cannot change between the checks.
    const Config config = currentConfig();
    const std::string root(trimUnicodeSpace(config.MediaFolder));
    if (root.empty()) {
        logLine("[server] media folder not configured");
        writeListing(response, std::string(emptyListingJson()));
        return;
    }
    // Only a missing root gives the empty listing here. Another failure is left to the stat of the
    // target below: a root that runs through a file ends as 404.
    if (auto st = statPath(root); !st && st.error().is(std::errc::no_such_file_or_directory)) {
        logf("[server] media folder does not exist: {}", root);
        writeListing(response, std::string(emptyListingJson()));
        return;
    }

    const std::string requested(trimUnicodeSpace(request.queryValue("path").value_or("")));
    // A view into `requested`, which must outlive it. The slashes at both ends go: "/films/2020/"
    // becomes "films/2020".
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
    // Comes before the stat of the target, so a path outside the root gets the same 400 whether it
    // exists or not.
    if (!insideRoot(*target, *absRoot)) {
        writeError(response, 400, "path outside media root");
        return;
    }
    auto st = statPath(*target);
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
    // The root has no parent, and a folder directly in it has an empty one: "" gives nullopt,
    // "films" gives "", "films/2020" gives "/films".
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

}  // namespace vidmora::server
