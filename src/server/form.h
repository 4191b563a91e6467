#pragma once
// Form-data decoding of a query string (application/x-www-form-urlencoded).
#include <optional>
#include <string>
#include <string_view>

namespace vidmora::server {

// Pairs split at "&", "+" read as a space, percent escapes decoded. Pairs with a ";" or a bad
// escape are dropped. Gives the first value of key; nullopt when absent.
std::optional<std::string> formValue(std::string_view rawQuery, std::string_view key);

}  // namespace vidmora::server
