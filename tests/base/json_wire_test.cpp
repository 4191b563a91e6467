/*
 * Pins the exact text of the JSON writers: key order, escapes, numbers and indentation.
 */
#include "base/json_wire.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace json = boost::json;
using vidmora::toIndentedJson;
using vidmora::toWireJson;

TEST(JsonWire, KeepsFieldOrderAndEscapesForHtml) {
    json::object o;
    o["path"] = "a<b>&c\u2028\u2029";
    o["name"] = "x\"y\\z\n\x01";
    o["parentPath"] = nullptr;
    o["size"] = 1234567890123;
    o["ok"] = true;
    o["list"] = json::array{1, "two"};
    EXPECT_EQ(toWireJson(o),
              R"({"path":"a\u003cb\u003e\u0026c\u2028\u2029","name":"x\"y\\z\n\u0001","parentPath":null,)"
              R"("size":1234567890123,"ok":true,"list":[1,"two"]})");
}

TEST(JsonWire, ReplacesInvalidUtf8AndKeepsValidText) {
    // A stray byte becomes one replacement character, while the valid é stays as it is.
    EXPECT_EQ(toWireJson(json::value("caf\xc3\xa9 \xff!")), R"("café \ufffd!")");
    // Each of the three bytes is replaced on its own.
    EXPECT_EQ(toWireJson(json::value("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")");  // encoded surrogate
}

TEST(JsonWire, NumbersReadBackAsWritten) {
    struct Case {
        double in;
        const char* out;
    } cases[] = {{0, "0"},     {100, "100"},    {37.5, "37.5"}, {-5, "-5"},
                 {0.1, "0.1"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789.25, "123456789.25"}};
    // Expects the short form: 100 without a decimal point, 0.1 without rounding digits.
    for (const auto& c : cases) EXPECT_EQ(vidmora::formatJsonNumber(c.in), c.out) << c.in;
}

TEST(JsonWire, IndentedFormHasNoTrailingNewline) {
    json::object o;
    o["port"] = 8765;
    o["media_folder"] = "/m&m";
    EXPECT_EQ(toIndentedJson(o, 2), "{\n  \"port\": 8765,\n  \"media_folder\": \"/m\\u0026m\"\n}");
    // An empty object stays on one line.
    EXPECT_EQ(toIndentedJson(json::object{}, 2), "{}");
}
