// GET /api/vtt: a file of the media folder whole, as WebVTT.
#include "server/api.h"
#include "server/media_file.h"

namespace vidmora::server {

void handleVTT(const Request& request, Response& response) {
    auto file = openRequestedFile(request, response);
    if (!file) return;
    // Sent from the open file rather than read into memory: the endpoint hands out any file
    // in the media folder, and a video asked for here must not cost its size in RAM.
    response.status = 200;
    response.set("Content-Type", "text/vtt; charset=utf-8");
    response.file = file->fd;
    response.parts.clear();
    if (file->size > 0) response.parts.emplace_back(FileRange{0, file->size});
}

}  // namespace vidmora::server
