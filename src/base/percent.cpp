/*
 * Decodes percent escapes in one pass and gives up at the first malformed one instead of passing
 * it through. How "+" and an encoded NUL are treated is up to the caller's options.
 */
#include "base/percent.h"

namespace vidmora {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, PercentDecoding how) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "a%4" i is 1 and i + 2 equals the size.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            char decoded = static_cast<char>(hi * 16 + lo);
            if (decoded == '\0' && how.rejectEncodedNul) return std::nullopt;
            // Decoded bytes are not scanned again, so "%2541" gives "%41".
            out += decoded;
            i += 2;
        } else if (c == '+' && how.plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace vidmora
