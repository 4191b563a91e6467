#pragma once
// One way from a request's file identifier to an open file of the media folder, with its facts
// and one mapping of what can go wrong to an HTTP status. Every endpoint that hands out or
// reads a file of the folder comes through here.
#include "base/unique_fd.h"
#include "server/config.h"
#include "server/http.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vidmora::server {

struct MediaFile {
    std::string path;  // absolute, inside the media folder
    std::shared_ptr<UniqueFd> fd;
    std::int64_t size = 0;
    std::int64_t modifiedUnix = 0;  // seconds, for Last-Modified
    std::int64_t modifiedNs = 0;    // the whole modification time, for cache keys
    std::string_view contentType;   // by extension (mimeTypeFor)
};

struct MediaFileError {
    unsigned status;  // 400, 404 or 500
    std::string message;
};

// Whether names that begin with a dot (never listed) may be opened.
enum class HiddenNames { Served, Refused };

// Opens the regular file `id` names inside `settings`' media folder. Directories, FIFOs and
// devices are "file not found"; ids that lead outside the folder are "invalid id".
std::expected<MediaFile, MediaFileError> openMediaFile(const Config& settings, std::string_view id,
                                                       HiddenNames hidden = HiddenNames::Served);

// The request's `id` opened with the current settings; on failure the response holds the
// JSON error (405 for a method other than GET) and nullopt is returned.
std::optional<MediaFile> openRequestedFile(const Request& request, Response& response,
                                           HiddenNames hidden = HiddenNames::Served);

}  // namespace vidmora::server
