#pragma once
// Quoting for log lines and messages: a double-quoted text with quotes, backslashes,
// control and other non-printing characters and invalid UTF-8 bytes escaped, and
// printable Unicode kept as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace vidmora {

std::string quote(std::string_view text);

// The text, or its first `limit` bytes (never splitting a UTF-8 sequence) followed by "...":
// for messages that name something a client sent, so an answer never echoes a huge input.
std::string cutForMessage(std::string_view text, std::size_t limit);

// Decodes one UTF-8 sequence at the front of text. Returns the code point and its length,
// or {-1, 1} for a byte that does not start a valid, shortest-form sequence.
struct Utf8Rune {
    char32_t codePoint;
    int length;
    bool valid;
};
Utf8Rune decodeUtf8(std::string_view text) noexcept;

}  // namespace vidmora
