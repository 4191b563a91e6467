#pragma once
// The JSON answers every endpoint shares: a value, or {"error": message} with a status.
#include "server/http.h"

#include <boost/json/value.hpp>

#include <string_view>

namespace vidmora::server {

// "application/json" and the compact wire form followed by a line feed; status untouched.
void writeJSON(Response& response, const boost::json::value& value);
// {"error": message} with the status.
void writeError(Response& response, unsigned status, std::string_view message);

}  // namespace vidmora::server
