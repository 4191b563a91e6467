#pragma once
// Small file-system and text helpers shared by the settings file and the endpoints. Paths are
// byte strings; errors read "op path: reason" with the system's reason in lower case.
#include "base/error.h"
#include "base/file_io.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vidmora::server {

// Trims white space as Unicode defines it from both ends.
std::string_view trimSpace(std::string_view text);

// The last element's part from its last "." on, lower-cased; "" without a dot.
std::string lowerExtension(std::string_view path);

// Creates the folder and missing parents with `mode`; an existing folder is fine.
Result<void> mkdirAll(const std::string& path, unsigned mode);

}  // namespace vidmora::server
