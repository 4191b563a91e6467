#pragma once
// Dialog filter patterns as GTK's glob matcher needs them.
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::shell {

// Splits "*.mp4;*.MKV" into globs that match letters in either case ("*.[mM][pP]4"), since
// file extensions are compared case-blind; "*.*" means every file, not names with a dot.
std::vector<std::string> filterGlobs(std::string_view patterns);

}  // namespace vidmora::shell
