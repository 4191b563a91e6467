#pragma once
// File-name helpers for the endpoints. Paths are byte strings.
#include <string>
#include <string_view>

namespace vidmora::server {

// The last element's part from its last "." on, lower-cased; "" without a dot.
std::string lowerExtension(std::string_view path);

}  // namespace vidmora::server
