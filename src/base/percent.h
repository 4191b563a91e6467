#pragma once
// %XX escapes as URLs and form bodies carry them.
#include <optional>
#include <string>
#include <string_view>

namespace vidmora {

struct PercentDecoding {
    bool plusIsSpace = false;       // form encoding: "+" stands for a space
    bool rejectEncodedNul = false;  // "%00" fails, for text that becomes a file name
};

// The text with its escapes decoded; nullopt for a malformed escape ("%", "%4", "%zz").
std::optional<std::string> percentDecode(std::string_view text, PercentDecoding how = {});

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX, for a value inside
// a query string: "Movies/a b.mkv" -> "Movies%2Fa%20b.mkv".
std::string percentEncode(std::string_view text);

}  // namespace vidmora
