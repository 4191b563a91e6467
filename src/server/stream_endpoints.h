#pragma once
// The endpoints that describe a file and list its segments for browsers that cannot play it
// as it is (HLS, fragmented MP4).
#include "server/http.h"

namespace vidmora::server {

// GET /api/media?id=: what the file holds (streams, codec strings, subtitles beside it).
void handleMedia(const Request& request, Response& response);
// GET /api/hls/master.m3u8?id=&video=&audio=[&track=]: the plan for this browser.
void handleMasterPlaylist(const Request& request, Response& response);
// GET /api/hls/media.m3u8?id=&plan=: the segments, cut at the file's key frames.
void handleMediaPlaylist(const Request& request, Response& response);

}  // namespace vidmora::server
