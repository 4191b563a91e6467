// GET /api/poster: a JPEG still of a video (poster_service.h).
#include "base/trim.h"
#include "server/api.h"
#include "server/file_response.h"
#include "server/http_date.h"
#include "server/media_file.h"
#include "server/poster_service.h"

#include <string>

namespace vidmora::server {

namespace {

// Whether the client's copy (If-None-Match) is the poster we have; "*" counts only when
// `anyCounts` (a poster is known to exist).
bool clientHas(const Request& request, std::string_view etag, bool anyCounts = true) {
    const std::string header = request.header("If-None-Match");
    std::string_view rest = header;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view tag = trimUnicodeSpace(rest.substr(0, comma));
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if ((anyCounts && tag == "*") || tag == etag) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

void handlePoster(const Request& request, Response& response) {
    auto file = openRequestedFile(request, response, HiddenNames::Refused);
    if (!file) return;
    const PosterKey key{file->path, file->size, file->modifiedNs};
    file->fd.reset();  // ffprobe and ffmpeg open it themselves
    // The tag names the video's version, so a client holding it has this version's poster:
    // no still is made for it, unless the cache knows the video gives none.
    if (const std::string etag = PosterCache::etagOf(key); clientHas(request, etag, false)) {
        auto cached = cachedPoster(key);
        if (!cached || cached->kind == PosterAnswer::Kind::Poster) {
            response.status = 304;
            response.set("ETag", etag);
            response.set("Cache-Control", "max-age=86400");
            if (cached && cached->modifiedUnix != 0) response.set("Last-Modified", httpDate(cached->modifiedUnix));
            return;
        }
    }
    PosterAnswer answer = posterFor(key);
    switch (answer.kind) {
        case PosterAnswer::Kind::NoPicture:
            return writeError(response, 404, "no poster: " + answer.message);
        case PosterAnswer::Kind::Busy:
            writeError(response, 503, answer.message);
            response.set("Retry-After", std::to_string(kPosterRetryAfterSeconds));
            return;
        case PosterAnswer::Kind::Failed:
            return writeError(response, 500, answer.message);
        case PosterAnswer::Kind::Poster:
            break;
    }
    response.set("ETag", answer.etag);
    response.set("Cache-Control", "max-age=86400");
    if (clientHas(request, answer.etag)) {
        response.status = 304;
        if (answer.modifiedUnix != 0) response.set("Last-Modified", httpDate(answer.modifiedUnix));
        return;
    }
    response.set("Content-Type", "image/jpeg");
    serveFile(request, response, FileFacts{answer.file, answer.size, answer.modifiedUnix, "image/jpeg"});
}

}  // namespace vidmora::server
