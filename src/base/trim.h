#pragma once
// Trimming white space from both ends of a text. Two kinds, named apart: ASCII white space
// (protocol fields, tool output, glob lists) and Unicode white space (paths and names people
// type, which may carry a no-break or ideographic space).
#include <string_view>

namespace vidmora {

// What the C locale's isspace calls white space.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// Trims the given ASCII characters, by default kAsciiSpace, from both ends.
std::string_view trimAsciiSpace(std::string_view text, std::string_view spaces = kAsciiSpace);

// Trims white space as Unicode defines it (kAsciiSpace, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends; an invalid UTF-8
// sequence is never trimmed.
std::string_view trimUnicodeSpace(std::string_view text);

}  // namespace vidmora
