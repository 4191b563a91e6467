#pragma once
// The endpoints, one file each: folder listing (/api/files, files_endpoint.cpp, built by
// listing.h), video delivery with byte ranges (/api/video, video_endpoint.cpp), subtitle
// delivery (/api/vtt, vtt_endpoint.cpp) and posters (/api/poster, poster_endpoint.cpp). They
// share the JSON writers (json_answer.h), the settings as held (held_config.h) and the way from
// an identifier to a file (media_path.h, media_file.h), which this header brings along.
#include "server/held_config.h"
#include "server/http.h"
#include "server/json_answer.h"
#include "server/media_path.h"

namespace vidmora::server {

void handleFiles(const Request& request, Response& response);
void handleVideo(const Request& request, Response& response);
void handleVTT(const Request& request, Response& response);
// A JPEG still of a video (poster_service.h): identifiers as for /api/video, hidden names
// refused; cached stills go out as files with an entity tag and a day's max-age.
void handlePoster(const Request& request, Response& response);

}  // namespace vidmora::server
