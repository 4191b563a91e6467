#pragma once
// The window's page carried inside the program.
#include "base/assets.h"

#include <span>

namespace vidmora::shell {

using vidmora::Asset;

// The built page, generated at build time into the `vidmora_page_assets` library. Empty when
// the page had not been built when the program was.
std::span<const Asset> pageAssets();

}  // namespace vidmora::shell
