#pragma once
// HTTP dates: the fixed form answers carry (Date, Last-Modified) and the three forms a
// client's conditional headers may use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vidmora::server {

// "Mon, 02 Jan 2006 15:04:05 GMT" for a Unix time.
std::string httpDate(std::int64_t unixSeconds);

// Reads the three date forms HTTP allows (IMF-fixdate, the obsolete RFC 850 form and
// asctime's); nullopt when the text is none of them or names no real day and time.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace vidmora::server
