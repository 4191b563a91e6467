#include "server/player.h"

#include "base/trim.h"
#include "server/api.h"

#include <boost/json/object.hpp>

#include <sys/stat.h>

#include <algorithm>

namespace vidmora::server {

namespace {

constexpr std::string_view kPrefix = "/player/";
constexpr std::string_view kDocument = "player/index.html";

// Only the page's own origin: no inline script or style, no other host, no framing. Media may
// also come from a blob: that is how a MediaSource (hls.js) reaches the video element.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self' blob:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Only an exact match counts, so a path with ".." in it finds nothing unless the table holds that
// very name. The pointer refers into the caller's span.
const Asset* findCarried(std::span<const Asset> assets, std::string_view path) {
    auto it = std::ranges::find(assets, path, &Asset::path);
    return it == assets.end() ? nullptr : &*it;
}

bool readOnlyMethod(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

void refuseMethod(Response& response) {
    writePlainError(response, 405, "method not allowed");
    response.set("Allow", "GET, HEAD");
}

void writeAsset(Response& response, const Asset& asset) {
    response.status = 200;
    std::string type(assetContentType(asset.path));
    if (type.starts_with("text/") || type == "application/json" || type == "application/manifest+json")
        type += "; charset=utf-8";
    response.set("Content-Type", type);
    response.set("X-Content-Type-Options", "nosniff");
    response.body.assign(reinterpret_cast<const char*>(asset.data.data()), asset.data.size());
}

void serveDocument(const Asset& document, const Request& request, Response& response) {
    if (!readOnlyMethod(request)) return refuseMethod(response);
    writeAsset(response, document);
    // The document's name never changes, so it is checked again on every visit; a new build
    // then brings its new asset names along.
    response.set("Cache-Control", "no-cache");
    response.set("Content-Security-Policy", kContentSecurityPolicy);
    response.set("Referrer-Policy", "no-referrer");
}

// Unlike the document and the assets, this answers GET alone: HEAD gets the 405 too.
void serveStatus(const Request& request, Response& response) {
    if (request.method != "GET") return writeError(response, 405, "method not allowed");
    boost::json::object body;
    body["mediaFolder"] = mediaFolderState();
    writeJSON(response, body);
    response.set("Cache-Control", "no-store");
}

}  // namespace

std::string mediaFolderState() {
    const std::string root(trimUnicodeSpace(currentConfig().MediaFolder));
    if (root.empty()) return "not-configured";
    struct stat st {};
    // The NUL test must come before stat: c_str() would end at the NUL, and "/media\0x" would be
    // judged as "/media". stat follows links, so a link to a folder counts as "ready".
    if (root.find('\0') != std::string::npos || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "missing";
    return "ready";
}

bool servePlayer(std::span<const Asset> assets, const Request& request, Response& response) {
    if (request.path == "/") {
        const Asset* document = findCarried(assets, kDocument);
        if (!document) return false;
        serveDocument(*document, request, response);
        return true;
    }
    if (!request.path.starts_with(kPrefix)) return false;
    const std::string_view rel = std::string_view(request.path).substr(kPrefix.size());
    // Tested before the assets, so an asset of this name could not be reached.
    if (rel == "status") {
        serveStatus(request, response);
        return true;
    }
    // The document lives at "/" only: under the prefix everything is named by its content.
    const std::string key = "player/" + std::string(rel);
    if (key == kDocument) return false;
    // "/player/app.js" is looked up as "player/app.js". The lookup precedes the method check, so a
    // POST to an unknown name returns false rather than a 405.
    const Asset* asset = findCarried(assets, key);
    if (!asset) return false;
    if (!readOnlyMethod(request)) {
        refuseMethod(response);
        return true;
    }
    writeAsset(response, *asset);
    response.set("Cache-Control", "public, max-age=31536000, immutable");
    return true;
}

std::string playerInvitation(std::string_view serverUrl) {
    return "Open " + std::string(serverUrl) + "/ on any device of your network";
}

}  // namespace vidmora::server
