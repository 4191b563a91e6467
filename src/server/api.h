#pragma once
// The endpoints: folder listing (/api/files, built by listing.h), video delivery with byte ranges
// (/api/video), subtitle delivery (/api/vtt) and posters (/api/poster), and the JSON writers they share. Every
// handler reads the settings file afresh, so a new media folder counts from the next request.
#include "server/config.h"
#include "server/http.h"

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::server {

// "application/json" and the compact wire form followed by a line feed; status untouched.
void writeJSON(Response& response, const boost::json::value& value);
// {"error": message} with the status.
void writeError(Response& response, unsigned status, std::string_view message);

// Serves this folder in place of the saved one for the rest of the process (the stand-alone
// server's --media option); nullopt goes back to the settings file.
void overrideMediaFolder(std::optional<std::string> folder);
// The settings as the endpoints see them: the file, read afresh, with any such override.
Config currentConfig();

void handleFiles(const Request& request, Response& response);
void handleVideo(const Request& request, Response& response);
void handleVTT(const Request& request, Response& response);
// A JPEG still of a video (poster_service.h): identifiers as for /api/video, hidden names
// refused; cached stills go out as files with an entity tag and a day's max-age.
void handlePoster(const Request& request, Response& response);

// Content type for a path by its extension (base/video_extensions.h), in any case;
// "application/octet-stream" when unknown.
std::string_view mimeTypeFor(std::string_view path);

enum class ResolveFailure {
    Invalid,   // begins with "/", contains "..", a NUL, or leads outside the root
    NotExist,  // root or identifier empty after trimming
    Absolute,  // the path could not be made absolute
};

// A file identifier from a listing to an absolute path inside the media folder.
std::expected<std::string, ResolveFailure> resolveFileID(std::string_view root, std::string_view id);

}  // namespace vidmora::server
