/*
 * Narrows string views from both ends without copying, so a result points into the caller's text
 * and lives no longer than it. The Unicode version decodes one UTF-8 sequence at a time with
 * decodeUtf8, first forwards from the front, then backwards from the end.
 */
#include "base/trim.h"

#include "base/quote.h"

namespace vidmora {

namespace {

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string_view trimAsciiSpace(std::string_view text, std::string_view spaces) {
    std::size_t first = text.find_first_not_of(spaces);
    // Nothing but spaces: the result is an empty view positioned at the end of the text.
    if (first == std::string_view::npos) return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

std::string_view trimUnicodeSpace(std::string_view text) {
    while (!text.empty()) {
        Utf8Rune r = decodeUtf8(text);
        if (!r.valid || !isUnicodeSpace(r.codePoint)) break;
        text.remove_prefix(static_cast<std::size_t>(r.length));
    }
    while (!text.empty()) {
        // Step back to the lead byte of the last sequence (at most four bytes).
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        Utf8Rune r = decodeUtf8(text.substr(start));
        // The decoded sequence must reach exactly to the end. For a space followed by a stray
        // 0x80, start lands on the space, whose length 1 differs from the 2 bytes left, so
        // trimming stops.
        if (!r.valid || static_cast<std::size_t>(r.length) != text.size() - start || !isUnicodeSpace(r.codePoint))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

}  // namespace vidmora
