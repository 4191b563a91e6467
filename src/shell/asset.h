#pragma once
// One file of the page carried inside the program.
#include <span>
#include <string_view>

namespace vidmora::shell {

struct Asset {
    std::string_view path;  // "frontend/dist/assets/index.js"
    std::span<const unsigned char> data;
};

// The built page, generated at build time into the `vidmora_page_assets` library. Empty when
// the page had not been built when the program was.
std::span<const Asset> pageAssets();

}  // namespace vidmora::shell
