/*
 * Turns a boost::json value into text by a recursive walk that appends to one string. The two
 * public writers differ only in the indent they hand to that walk, where 0 also switches off line
 * breaks and the space after a colon. String values and object keys share one escaping routine,
 * which checks ASCII against a table and decodes other bytes as UTF-8. Doubles have their own
 * formatter, while integers are printed exactly. Nothing is kept between calls.
 */
#include "base/json_wire.h"

#include "base/quote.h"

#include <boost/json.hpp>

#include <array>
#include <charconv>
#include <cmath>

namespace vidmora {
namespace json = boost::json;

namespace {
// ASCII that goes out as it is: no control character, nothing escaped for JSON or HTML.
constexpr std::array<bool, 128> kPlainAscii = [] {
    std::array<bool, 128> plain{};
    // 0x7F counts as plain too: JSON demands escapes for control characters below 0x20 only.
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
    return plain;
}();
}  // namespace

// Appends to whatever out already holds and adds both quotes itself, so callers pass raw text.
void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Text that needs no escape is copied a run at a time: listings put thousands of names
    // through here on every request.
    std::size_t run = 0;  // start of the pending run of plain text
    std::size_t i = 0;
    auto escape = [&](std::string_view replacement, std::size_t length) {
        out.append(s.substr(run, i - run));
        out += replacement;
        i += length;
        run = i;
    };
    while (i < s.size()) {
        const auto byte = static_cast<unsigned char>(s[i]);
        if (byte < 0x80) {
            if (kPlainAscii[byte]) {
                ++i;
                continue;
            }
            // Each case has to go through escape, because that is what advances i; a case without
            // it would meet the same byte again forever.
            switch (byte) {
                case '"':
                    escape("\\\"", 1);
                    break;
                case '\\':
                    escape("\\\\", 1);
                    break;
                case '\n':
                    escape("\\n", 1);
                    break;
                case '\r':
                    escape("\\r", 1);
                    break;
                case '\t':
                    escape("\\t", 1);
                    break;
                case '<':
                    escape("\\u003c", 1);
                    break;
                case '>':
                    escape("\\u003e", 1);
                    break;
                case '&':
                    escape("\\u0026", 1);
                    break;
                default: {  // the other control characters
                    const char code[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
                    escape(std::string_view(code, sizeof code), 1);
                }
            }
            continue;
        }
        Utf8Rune r = decodeUtf8(s.substr(i));
        if (!r.valid)
            escape("\\ufffd", 1);
        else if (r.codePoint == 0x2028)
            escape("\\u2028", static_cast<std::size_t>(r.length));
        else if (r.codePoint == 0x2029)
            escape("\\u2029", static_cast<std::size_t>(r.length));
        else
            i += static_cast<std::size_t>(r.length);
    }
    // If the text ended in an escape, run equals s.size(); substr accepts that position and gives
    // an empty piece.
    out.append(s.substr(run));
    out += '"';
}

std::string formatJsonNumber(double f) {
    if (!std::isfinite(f)) return "null";  // JSON has no spelling for these
    char buf[64];
    double a = std::fabs(f);
    // Zero is below 1e-6 as well, so it is excluded by hand to come out as "0" and not in exponent
    // form.
    bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    auto res =
        std::to_chars(buf, buf + sizeof buf, f, exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buf, res.ptr);
    if (exponent) {
        // "1e-07" -> "1e-7": two-digit exponents only where they are needed.
        auto e = text.find('e');
        // to_chars writes a sign and at least two exponent digits, so e + 2 is the first digit. In
        // "1e+21" that digit is '2' and the text stays as it is.
        if (e != std::string::npos && text.size() > e + 3 && text[e + 2] == '0') text.erase(e + 2, 1);
    }
    return text;
}

namespace {
// depth is the level of v itself: its children are indented one level more, and its closing
// bracket returns to depth.
void write(std::string& out, const json::value& v, int indent, int depth) {
    auto newline = [&](int d) {
        if (indent <= 0) return;
        out += '\n';
        out.append(static_cast<size_t>(indent) * static_cast<size_t>(d), ' ');
    };
    switch (v.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case json::kind::int64:
            out += std::to_string(v.get_int64());
            break;
        case json::kind::uint64:
            out += std::to_string(v.get_uint64());
            break;
        case json::kind::double_:
            out += formatJsonNumber(v.get_double());
            break;
        case json::kind::string:
            appendJsonString(out, v.get_string());
            break;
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
            // An empty array skips this line break and stays "[]" in the indented form; the object
            // case does the same for "{}".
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
