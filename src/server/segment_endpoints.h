#pragma once
// The endpoints that hand out what the stream runs make: a playlist's init section and
// segments, and subtitles as WebVTT (stream_service.h).
#include "server/http.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vidmora::server {

// GET /api/hls/init.mp4?id=&plan=: the plan's init section (ftyp + moov).
void handleInitSection(const Request& request, Response& response);
// GET /api/hls/segment.m4s?id=&plan=&n=: segment n of the plan.
void handleSegment(const Request& request, Response& response);
// GET /api/subtitles?id=&stream=N (a text subtitle stream of the video) or ?id= of a .srt.
void handleSubtitles(const Request& request, Response& response);

struct StreamAnswer;
// The piece as the body, or the JSON error for why there is none ("<what>: why" for a run
// that failed; 503 with Retry-After when busy).
void writeStreamAnswer(Response& response, const StreamAnswer& answer, std::string_view what,
                       std::string_view contentType, std::string_view caching);

// A whole decimal number: no sign, no blanks, no overflow.
std::optional<std::size_t> parseIndex(std::string_view text);

}  // namespace vidmora::server
