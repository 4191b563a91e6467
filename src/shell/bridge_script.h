#pragma once
// The page-side half of the bridge, run in the page before any script of its own.
#include <string_view>

namespace vidmora::shell {

// Names of the script message channels the bridge posts to.
inline constexpr const char* callChannel = "vidmoraCall";
inline constexpr const char* paintedChannel = "vidmoraPainted";

// Defines `window.vidmora` (call, on, off, onFileDrop, offFileDrop) and the hidden
// `window.__vidmoraShell` the native side drives (emit, dragOver, dragLeave, drop).
std::string_view bridgeScript();

}  // namespace vidmora::shell
