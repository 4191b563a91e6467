#pragma once
// From a request's identifier to a path inside the media folder, and a path's content type.
#include <expected>
#include <string>
#include <string_view>

namespace vidmora::server {

enum class ResolveFailure {
    Invalid,   // begins with "/", contains "..", a NUL, or leads outside the root
    NotExist,  // root or identifier empty after trimming
    Absolute,  // the path could not be made absolute
};

// A file identifier from a listing to an absolute path inside the media folder.
std::expected<std::string, ResolveFailure> resolveFileID(std::string_view root, std::string_view id);

// Whether the absolute `path` is `absRoot` or lies below it (by its text: both are clean).
bool insideRoot(const std::string& path, const std::string& absRoot);

// A path with a NUL byte can never name a file (a system call would cut it short).
inline bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Content type for a path by its extension (base/video_extensions.h), in any case;
// "application/octet-stream" when unknown.
std::string_view mimeTypeFor(std::string_view path);

}  // namespace vidmora::server
