// GET /api/hls/init.mp4 and /api/hls/segment.m4s: the pieces of a playlist, made on request.
#include "server/segment_endpoints.h"

#include "server/json_answer.h"
#include "server/media_file.h"
#include "server/stream_index.h"
#include "server/stream_service.h"

#include <charconv>

namespace vidmora::server {

namespace {

// Their URLs change with the plan, and the file's version is checked on each request.
constexpr std::string_view kPieceCaching = "max-age=86400";

// What both handlers need once a request has passed its checks. It exists only when the plan fits
// the file and any requested segment number is in range, so the handlers test nothing further.
struct Planned {
    StreamVideo video;
    StreamPlan plan;
};

// The file, its index and a plan it allows; on failure the response holds the error.
std::optional<Planned> planned(const Request& request, Response& response, std::optional<std::size_t>* n) {
    auto file = openRequestedFile(request, response);
    if (!file) return std::nullopt;
    // The query is parsed before the index is fetched, so a malformed plan or number gets its 400
    // without that work.
    auto plan = parsePlanToken(request.queryValue("plan").value_or(""));
    if (!plan) {
        writeError(response, 400, "invalid plan");
        return std::nullopt;
    }
    // A null `n` means the caller wants no segment, as for the init section, and the number is
    // then neither read nor checked.
    if (n != nullptr) {
        *n = parseIndex(request.queryValue("n").value_or(""));
        if (!*n) {
            writeError(response, 400, "invalid segment index");
            return std::nullopt;
        }
    }
    auto indexed = streamIndexFor(*file);
    if (!indexed) {
        writeError(response, 422, "not a playable video: " + indexed.error().message());
        return std::nullopt;
    }
    const std::shared_ptr<const StreamIndex>& index = *indexed;
    // This has to come before cutsFor, which is asked only about plans the index allows.
    if (auto problem = planProblem(*index, *plan)) {
        writeError(response, problem->status, problem->message);
        return std::nullopt;
    }
    const CutList& cuts = cutsFor(*index, *plan);
    // Segments count from 0: with 3 cuts, n=2 is the last and n=3 gets the 404.
    if (n != nullptr && **n >= cuts.size()) {
        writeError(response, 404, "segment not found");
        return std::nullopt;
    }
    // Both pointers share ownership of the whole index while pointing at a part of it, so the
    // source and the cuts stay valid after `indexed` goes out of scope. That holds only while
    // `cuts` refers to something the index owns.
    return Planned{
        {file->path, file->size, file->modifiedNs, std::shared_ptr<const converter::SourceInfo>(index, &index->source),
         std::shared_ptr<const CutList>(index, &cuts)},
        *plan};
}

}  // namespace

std::optional<std::size_t> parseIndex(std::string_view text) {
    std::size_t n = 0;
    // The empty test must come first, since front() needs a character.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The number must use up the whole text: "12" gives 12, while "12x" stops at the x and is
    // refused, as is a value too large for size_t.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

void writeStreamAnswer(Response& response, const StreamAnswer& answer, std::string_view what,
                       std::string_view contentType, std::string_view caching) {
    // Only Ready leaves the switch; the other kinds return with an error, before the caching
    // header below is set.
    switch (answer.kind) {
        case StreamAnswer::Kind::Ready:
            break;
        case StreamAnswer::Kind::Busy:
        case StreamAnswer::Kind::Gone:  // nobody reads this
            writeError(response, 503, "busy: " + answer.message);
            response.set("Retry-After", std::to_string(kStreamRetryAfterSeconds));
            return;
        case StreamAnswer::Kind::Changed:
            return writeError(response, 404, answer.message);
        case StreamAnswer::Kind::Failed:
            return writeError(response, 500, std::string(what) + ": " + answer.message);
    }
    response.status = 200;
    response.set("Content-Type", contentType);
    response.set("Cache-Control", caching);
    response.file = answer.piece.fd;
    response.parts.clear();
    // An empty piece gets no range, and so a 200 without parts.
    if (answer.piece.size > 0) response.parts.emplace_back(FileRange{0, answer.piece.size});
}

void handleInitSection(const Request& request, Response& response) {
    auto job = planned(request, response, nullptr);
    if (!job) return;
    writeStreamAnswer(response, streamInit(job->video, job->plan, {request.peer, request.peerGone}), "init section",
                      "video/mp4", kPieceCaching);
}

void handleSegment(const Request& request, Response& response) {
    std::optional<std::size_t> n;
    auto job = planned(request, response, &n);
    if (!job) return;
    // `n` holds a value here, because planned returns a job only after parsing it and checking it
    // against the cuts.
    writeStreamAnswer(response, streamSegment(job->video, job->plan, *n, {request.peer, request.peerGone}), "segment",
                      "video/iso.segment", kPieceCaching);
}

}  // namespace vidmora::server
