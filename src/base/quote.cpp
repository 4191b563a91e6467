/*
 * Decodes UTF-8 strictly, one character at a time, and builds on that to write text as a
 * double-quoted literal with visible escapes. The quoting loop advances by the length the decoder
 * reports, copies printable characters and escapes the rest. A separate helper shortens long text
 * without splitting a valid sequence.
 */
#include "base/quote.h"

#include <fmt/format.h>

namespace vidmora {

Utf8Rune decodeUtf8(std::string_view s) noexcept {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bounds test comes first, so a sequence cut off by the end of the text is invalid and
    // nothing past it is read.
    auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    // Length 0 occurs for empty input only; a loop that advances by the length must test for the
    // end first.
    if (s.empty()) return {0, 0, false};
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    // Lead bytes C0 and C1 are left out because they could only spell values below 0x80. C3 A9
    // gives 3 << 6 | 0x29 = 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {char32_t((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        char32_t cp = (b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        // Refuses overlong forms and surrogates: E0 80 AF would decode to 0x2F, which has a
        // one-byte form.
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, true};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        char32_t cp = (b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
        // F4 90 80 80 works out to 0x110000, just past the last code point, and is refused.
        if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4, true};
    }
    // Length 1 lets the caller try again at the very next byte, so one bad byte does not swallow
    // valid text after it.
    return {0xFFFD, 1, false};
}

namespace {
// Spaces other than ' ', format characters, separators, private use and non-characters
// print nothing visible (or something misleading), so they are escaped.
bool isPrintable(char32_t r) {
    if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
    if (r < 0x300) return true;
    if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x1680)
        return false;
    if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
    if (r == 0x3000 || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
    if (r == 0xFFFE || r == 0xFFFF || r >= 0xF0000 || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
    return true;
}
}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        Utf8Rune r = decodeUtf8(text);
        if (!r.valid) {
            // Shows the raw byte, such as \xff, so broken input stays distinct from a real U+FFFD,
            // which is valid and printed as it is.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        char32_t c = r.codePoint;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (isPrintable(c)) {
            out.append(text.substr(0, static_cast<size_t>(r.length)));
        } else {
            switch (c) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
                    else if (c < 0x10000)
                        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                    else
                        out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
            }
        }
        text.remove_prefix(static_cast<size_t>(r.length));
    }
    out += '"';
    return out;
}

// The limit counts bytes of the text kept; the three dots come on top of it.
std::string cutForMessage(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // text[end] is the first byte left out. With limit 4 and the bytes a b c C3 A9 it is A9, so
    // end moves back to 3 and the result is "abc...".
    std::size_t end = limit;
    // Back up over continuation bytes to the start of the sequence that crosses the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string out(text.substr(0, end));
    out += "...";
    return out;
}

}  // namespace vidmora
