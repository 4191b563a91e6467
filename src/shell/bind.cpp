/*
 * Words the errors for page calls whose arguments have the wrong number or type, naming JSON kinds
 * in plain English so that they fit the sentence.
 */
#include "shell/bind.h"

namespace vidmora::shell::bind_detail {

std::string_view jsonKind(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "a boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "a number";
        case boost::json::kind::string:
            return "a string";
        case boost::json::kind::array:
            return "an array";
        case boost::json::kind::object:
            return "an object";
    }
    return "an unknown value";
}

Error wrongArgument(std::string_view method, std::size_t index, std::string_view wanted,
                    const boost::json::value& got) {
    std::string_view kind = jsonKind(got);
    // An integer parameter can also refuse a number, such as 2.5, or 300 for an 8-bit type; "must
    // be an integer, got a number" would not tell why.
    if (got.is_number() && wanted == "an integer") kind = "a fractional or out-of-range number";
    // index counts from 0, the message from 1.
    return Error(fmt::format("{}: argument {} must be {}, got {}", method, index + 1, wanted, kind));
}

Error wrongArgumentCount(std::string_view method, std::size_t wanted, std::size_t got) {
    return Error(fmt::format("{} takes {} argument{}, got {}", method, wanted, wanted == 1 ? "" : "s", got));
}

}  // namespace vidmora::shell::bind_detail
