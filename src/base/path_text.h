#pragma once
// Lexical path handling: paths are byte strings and nothing here touches the file system
// except absolutePath, which asks for the working folder.
#include "base/error.h"

#include <string>
#include <string_view>

namespace vidmora {

// Repeated slashes collapse, "." elements go, ".." removes the element before it (and is
// dropped at the root, kept at the front of a relative path); no trailing "/"; an empty
// result is ".".
std::string cleanPath(std::string_view path);

// One "/" between the parts, then cleaned; "" when both are empty.
std::string joinPath(std::string_view a, std::string_view b);

// Absolute against the current working folder, cleaned. Fails only when the working folder
// cannot be had.
Result<std::string> absolutePath(std::string_view path);

}  // namespace vidmora
