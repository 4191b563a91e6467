#pragma once
// Small file-system and text helpers shared by the settings file and the endpoints. Paths are
// byte strings; errors read "op path: reason" with the system's reason in lower case.
#include "base/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vidmora::server {

// Paths come from requests too, and errors reach answers: a message quotes at most this much
// of one (the system's own path limit is 4 KiB).
inline constexpr std::size_t kQuotedPathLimit = 4096;

// "op path: reason", keeping the errno as the error's code; a longer path is cut.
Error pathError(std::string_view op, std::string_view path, int err);

// Trims white space as Unicode defines it from both ends.
std::string_view trimSpace(std::string_view text);

// The last element's part from its last "." on, lower-cased; "" without a dot.
std::string lowerExtension(std::string_view path);

// Creates the folder and missing parents with `mode`; an existing folder is fine.
Result<void> mkdirAll(const std::string& path, unsigned mode);

Result<std::string> readWholeFile(const std::string& path);

}  // namespace vidmora::server
