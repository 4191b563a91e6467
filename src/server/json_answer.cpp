/*
 * Fills a response with a JSON body. The error form goes through the value form, which drops the
 * file and parts so that the length is taken from the body.
 */
#include "server/json_answer.h"

#include "base/json_wire.h"

#include <boost/json/object.hpp>

namespace vidmora::server {

void writeJSON(Response& response, const boost::json::value& value) {
    response.set("Content-Type", "application/json");
    response.body = toWireJson(value);
    response.body += '\n';
    response.file.reset();
    response.parts.clear();
}

void writeError(Response& response, unsigned status, std::string_view message) {
    response.status = status;
    boost::json::object body;
    body["error"] = message;
    writeJSON(response, body);
}

}  // namespace vidmora::server
