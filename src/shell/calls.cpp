/*
 * Turns a JSON call message into a JSON reply. The message is parsed and checked, its method is
 * looked up by exact name among the bound ones, and the outcome, whether value, error or
 * exception, is wrapped in one envelope.
 */
#include "shell/calls.h"

#include "base/json_wire.h"
#include "base/quote.h"

#include <boost/json.hpp>

#include <algorithm>
#include <exception>

namespace vidmora::shell {

namespace {

namespace json = boost::json;

std::string failure(std::string_view text) {
    json::object o;
    o["ok"] = false;
    o["error"] = text;
    return toWireJson(o);
}

// The method runs on the caller's thread. Exception texts get the method's name in front, while an
// error the method returns is passed on as worded.
std::string answer(const Method& method, const json::array& args) {
    Result<json::value> result;
    try {
        result = method.call(args);
    } catch (const std::exception& e) {
        return failure(method.name + ": " + e.what());
    } catch (...) {
        return failure(method.name + ": unexpected failure");
    }
    if (!result) return failure(result.error().message());
    json::object o;
    o["ok"] = true;
    if (!method.noValue) o["value"] = std::move(*result);
    return toWireJson(o);
}

}  // namespace

std::string answerCall(std::span<const Method> methods, std::string_view message) {
    boost::system::error_code ec;
    json::value parsed = json::parse(json::string_view(message.data(), message.size()), ec);
    // A parse error, a non-object or a wrongly typed field each end as a null pointer, so one
    // check below covers them.
    const json::object* request = ec ? nullptr : parsed.if_object();
    const json::string* name = request && request->contains("method") ? request->at("method").if_string() : nullptr;
    const json::array* args = request && request->contains("args") ? request->at("args").if_array() : nullptr;
    if (!name || !args) return failure("malformed call message");
    auto it = std::ranges::find(methods, std::string_view(*name), &Method::name);
    if (it == methods.end()) return failure("no bound method named " + quote(std::string_view(*name)));
    return answer(*it, *args);
}

}  // namespace vidmora::shell
