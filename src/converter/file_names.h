#pragma once
// Lexical path helpers shared by the engine: joined paths are always cleaned, so "a/../b"
// never reaches ffmpeg or a comparison.
#include "base/path_text.h"

#include <string>
#include <string_view>

namespace vidmora::converter {

// The folder part of a path, cleaned; "." when there is none.
std::string dirName(std::string_view path);

// The last element, trailing slashes ignored ("/" for the root, "." for an empty path).
std::string lastElement(std::string_view path);

// The last element without the path's extension: the text from the last "." after the last
// "/" ("Holiday.2019.mkv" -> "Holiday.2019", ".hidden" -> "").
std::string baseWithoutExtension(std::string_view path);

// How a path is handed to ffmpeg/ffprobe: relative paths gain "./" so a name like
// "-y" or "concat:x" can never be read as an option or a protocol.
std::string toolPathArg(std::string_view path);

}  // namespace vidmora::converter
