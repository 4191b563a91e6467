// GET /api/video: a file of the media folder with byte ranges and conditional answers.
#include "server/api.h"
#include "server/file_response.h"
#include "server/media_file.h"

namespace vidmora::server {

void handleVideo(const Request& request, Response& response) {
    auto file = openRequestedFile(request, response);
    if (!file) return;
    const std::string contentType(file->contentType);
    response.set("Content-Type", contentType);
    response.set("Accept-Ranges", "bytes");
    serveFile(request, response, FileFacts{file->fd, file->size, file->modifiedUnix, contentType});
}

}  // namespace vidmora::server
