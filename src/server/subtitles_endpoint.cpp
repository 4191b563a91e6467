// GET /api/subtitles: a text subtitle stream inside a video, or a .srt beside it, as WebVTT
// made by the converter's own path and kept in the stream cache.
#include "converter/subtitles.h"
#include "server/fs_util.h"
#include "server/json_answer.h"
#include "server/media_file.h"
#include "server/segment_endpoints.h"
#include "server/stream_index.h"
#include "server/stream_service.h"

#include <algorithm>

namespace vidmora::server {

void handleSubtitles(const Request& request, Response& response) {
    auto file = openRequestedFile(request, response);
    if (!file) return;
    StreamVideo video{file->path, file->size, file->modifiedNs, nullptr, nullptr};
    converter::SubtitleStream stream{.index = -1, .codec = "subrip"};
    if (auto text = request.queryValue("stream")) {
        auto n = parseIndex(*text);
        if (!n || *n > 100'000) return writeError(response, 400, "invalid stream");
        auto described = streamDescriptionFor(*file);
        if (!described) return writeError(response, 422, "not a playable video: " + described.error().message());
        const std::shared_ptr<const StreamIndex>& index = *described;
        const auto& subtitles = index->source.subtitles;
        auto found = std::ranges::find(subtitles, static_cast<int>(*n), &converter::SubtitleStream::index);
        if (found == subtitles.end()) return writeError(response, 404, "subtitle stream not found");
        if (!converter::convertibleToWebVtt(*found))
            return writeError(response, 422, "picture subtitles cannot be shown as text");
        stream = *found;
        video.source = std::shared_ptr<const converter::SourceInfo>(index, &index->source);
    } else if (lowerExtension(file->path) != ".srt") {
        return writeError(response, 400, "not a subtitle file");
    }
    file->fd.reset();
    // The URL names no version of the file: a browser asks again each time.
    writeStreamAnswer(response, streamSubtitles(video, stream, {request.peer, request.peerGone}), "subtitles",
                      "text/vtt; charset=utf-8", "no-cache");
}

}  // namespace vidmora::server
