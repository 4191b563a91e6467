#include "base/json_wire.h"

#include "base/quote.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>

namespace vidmora {
namespace json = boost::json;

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    while (!s.empty()) {
        Utf8Rune r = decodeUtf8(s);
        if (!r.valid) {
            out += "\\ufffd";
            s.remove_prefix(1);
            continue;
        }
        char32_t c = r.codePoint;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case 0x2028: out += "\\u2028"; break;
            case 0x2029: out += "\\u2029"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out.append(s.substr(0, static_cast<size_t>(r.length)));
                }
        }
        s.remove_prefix(static_cast<size_t>(r.length));
    }
    out += '"';
}

std::string formatJsonNumber(double f) {
    if (!std::isfinite(f)) return "null";  // JSON has no spelling for these
    char buf[64];
    double a = std::fabs(f);
    bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, f, exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buf, res.ptr);
    if (exponent) {
        // "1e-07" -> "1e-7": two-digit exponents only where they are needed.
        auto e = text.find('e');
        if (e != std::string::npos && text.size() > e + 3 && text[e + 2] == '0') text.erase(e + 2, 1);
    }
    return text;
}

namespace {
void write(std::string& out, const json::value& v, int indent, int depth) {
    auto newline = [&](int d) {
        if (indent <= 0) return;
        out += '\n';
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (v.kind()) {
        case json::kind::null: out += "null"; break;
        case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case json::kind::int64: out += std::to_string(v.get_int64()); break;
        case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case json::kind::double_: out += formatJsonNumber(v.get_double()); break;
        case json::kind::string: appendJsonString(out, v.get_string()); break;
        case json::kind::array: {
            const auto& a = v.get_array();
            out += '[';
            bool first = true;
            for (const auto& item : a) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                write(out, item, indent, depth + 1);
            }
            if (!a.empty()) newline(depth);
            out += ']';
            break;
        }
        case json::kind::object: {
            const auto& o = v.get_object();
            out += '{';
            bool first = true;
            for (const auto& kv : o) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                appendJsonString(out, kv.key());
                out += indent > 0 ? ": " : ":";
                write(out, kv.value(), indent, depth + 1);
            }
            if (!o.empty()) newline(depth);
            out += '}';
            break;
        }
    }
}
}  // namespace

std::string toWireJson(const json::value& value) {
    std::string out;
    write(out, value, 0, 0);
    return out;
}

std::string toIndentedJson(const json::value& value, int indent) {
    std::string out;
    write(out, value, indent, 0);
    return out;
}

}  // namespace vidmora
