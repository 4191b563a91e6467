#pragma once
// The JSON text form that every record leaving the program uses (HTTP bodies, the settings
// file, bridge answers): keys in insertion order, "<", ">", "&", U+2028 and U+2029 escaped so
// the text is safe inside HTML and script, and invalid UTF-8 replaced by U+FFFD.
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace vidmora {

// One line, no spaces, no trailing line feed.
std::string toWireJson(const boost::json::value& value);

// Indented by `indent` spaces per level, one space after each colon, no trailing line feed.
std::string toIndentedJson(const boost::json::value& value, int indent = 2);

void appendJsonString(std::string& out, std::string_view text);

// Shortest text that reads back as the same double: plain decimals for everyday magnitudes,
// exponent form (e.g. 1e+21, 1e-7) outside [1e-6, 1e21).
std::string formatJsonNumber(double number);

}  // namespace vidmora
