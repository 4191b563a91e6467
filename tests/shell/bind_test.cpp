// Binding C++ functions to page calls, and the answers the page receives.
#include "shell/bind.h"
#include "shell/calls.h"

#include <gtest/gtest.h>

#include <limits>

namespace vidmora::shell {
namespace {

namespace json = boost::json;

struct Record {
    std::string name;
};
// The tests don't call this themselves: shapes "g" and "h" below return a Record, bare and inside
// a Result, and expect the object built here.
json::value toJson(const Record& r) { return {{"name", r.name}}; }

struct Case {
    const char* what;
    const char* args;      // JSON array
    const char* expected;  // the value, or "!" followed by the error message
};

// Runs one case and compares either the value or, after "!", the whole error message. With `calls`
// given, a refused call must also leave the counter as it was. A failed ASSERT returns from this
// function alone, so the caller's loop goes on to the next case.
void check(const Method& m, const Case& c, int* calls = nullptr) {
    int before = calls ? *calls : 0;
    Result<json::value> r = m.call(json::parse(c.args).as_array());
    if (c.expected[0] == '!') {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.expected + 1) << c.what;
        if (calls) {
            EXPECT_EQ(*calls, before) << c.what << ": the function ran despite bad arguments";
        }
    } else {
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        // Both sides are compared as JSON values, so key order and spacing don't matter, but the
        // kind of number does: Boost.JSON holds integer 1 and double 1.0 to be unequal.
        EXPECT_EQ(*r, json::parse(c.expected)) << c.what;
    }
}

TEST(BindMethod, ChecksArgumentCountAndTypesBeforeCalling) {
    int calls = 0;
    Method m = bindMethod("Convert", [&](std::string path, std::int64_t port, bool flag, double ratio) {
        ++calls;
        return json::value{{"path", path}, {"port", port}, {"flag", flag}, {"ratio", ratio}};
    });
    // The function echoes its arguments, so the expected object shows what each was converted to.
    // In the second case 8765.0 must come back as the integer 8765, and the 1 given for the ratio
    // as the double 1.0.
    const Case cases[] = {
        {"all kinds", R"(["/a b", 8765, true, 0.5])", R"({"path":"/a b","port":8765,"flag":true,"ratio":0.5})"},
        {"whole double as integer", R"(["x", 8765.0, false, 1])",
         R"({"path":"x","port":8765,"flag":false,"ratio":1.0})"},
        {"too few", R"(["x", 1, true])", "!Convert takes 4 arguments, got 3"},
        {"too many", R"(["x", 1, true, 1, 2])", "!Convert takes 4 arguments, got 5"},
        {"string for text only", R"([1, 1, true, 1])", "!Convert: argument 1 must be a string, got a number"},
        {"null is not text", R"([null, 1, true, 1])", "!Convert: argument 1 must be a string, got null"},
        {"fraction for integer", R"(["x", 1.5, true, 1])",
         "!Convert: argument 2 must be an integer, got a fractional or out-of-range number"},
        {"huge for integer", R"(["x", 1e300, true, 1])",
         "!Convert: argument 2 must be an integer, got a fractional or out-of-range number"},
        {"numeric text for integer", R"(["x", "8765", true, 1])",
         "!Convert: argument 2 must be an integer, got a string"},
        {"number for flag", R"(["x", 1, 1, 1])", "!Convert: argument 3 must be a boolean, got a number"},
        {"object for number", R"(["x", 1, true, {}])", "!Convert: argument 4 must be a number, got an object"},
        {"first bad argument wins", R"([true, "x", 1, []])", "!Convert: argument 1 must be a string, got a boolean"},
    };
    for (const Case& c : cases) check(m, c, &calls);
    // The first two cases succeed; each of the others must be refused before the function runs.
    EXPECT_EQ(calls, 2);
}

// Checks both ends of std::uint16_t. A plain cast would turn -1 into 65535 and 65536 into 0, so
// the function would run with a port nobody asked for.
TEST(BindMethod, NarrowIntegersRejectValuesOutsideTheirRange) {
    Method m = bindMethod("SetPort", [](std::uint16_t port) { return static_cast<std::int64_t>(port); });
    const Case cases[] = {
        {"in range", "[65535]", "65535"},
        {"negative", "[-1]", "!SetPort: argument 1 must be an integer, got a fractional or out-of-range number"},
        {"too big", "[65536]", "!SetPort: argument 1 must be an integer, got a fractional or out-of-range number"},
    };
    for (const Case& c : cases) check(m, c);
}

TEST(BindMethod, ResultShapesBecomeValuesOrErrors) {
    struct Shape {
        Method method;
        const char* expected;
        // Follows from the function's return type, not from the outcome: "e" fails and still has
        // it set, because a Result<void> carries no value even on success.
        bool noValue;
    };
    const Shape shapes[] = {
        {bindMethod("a", [] { return std::string("text"); }), R"("text")", false},
        {bindMethod("b", []() -> Result<std::string> { return std::string("ok"); }), R"("ok")", false},
        {bindMethod("c", []() -> Result<std::string> { return fail("no such file"); }), "!no such file", false},
        {bindMethod("d", []() -> Result<void> { return ok(); }), "null", true},
        {bindMethod("e", []() -> Result<void> { return fail("settings: read-only"); }), "!settings: read-only", true},
        {bindMethod("f", [] {}), "null", true},
        {bindMethod("g", [] { return Record{"x"}; }), R"({"name":"x"})", false},
        {bindMethod("h", []() -> Result<Record> { return Record{"y"}; }), R"({"name":"y"})", false},
        {bindMethod("i",
                    [] {
                        return json::object{{"progress", 12.5}};
                    }),
         R"({"progress":12.5})", false},
        {bindMethod("j", [] { return true; }), "true", false},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.method.name);
        EXPECT_EQ(s.method.noValue, s.noValue);
        // The method's name doubles as the case label, and the empty array matches functions
        // without parameters.
        check(s.method, {s.method.name.c_str(), "[]", s.expected});
    }
}

// Answers are compared as text, so here key order, spacing and escapes count. "Save" has no
// "value" key because its function returns Result<void>. An exception becomes an error prefixed
// with the method's name, while a returned failure keeps its message unchanged. A missing "args",
// a top-level array and text that isn't JSON share one message.
TEST(AnswerCall, WrapsResultsForThePageAndRefusesWhatItCannotCall) {
    std::vector<Method> methods = {
        bindMethod("Add", [](std::int64_t a, std::int64_t b) { return a + b; }),
        bindMethod("Save", []() -> Result<void> { return ok(); }),
        bindMethod("Fail", []() -> Result<std::string> { return fail("ffprobe: \"x\" <missing>"); }),
        bindMethod("Throw", []() -> std::string { throw std::runtime_error("boom"); }),
    };
    struct {
        const char* message;
        const char* answer;
    } const cases[] = {
        {R"({"method":"Add","args":[1,2]})", R"({"ok":true,"value":3})"},
        {R"({"method":"Save","args":[]})", R"({"ok":true})"},
        {R"({"method":"Fail","args":[]})", R"({"ok":false,"error":"ffprobe: \"x\" \u003cmissing\u003e"})"},
        {R"({"method":"Throw","args":[]})", R"({"ok":false,"error":"Throw: boom"})"},
        {R"({"method":"startup","args":[]})", R"({"ok":false,"error":"no bound method named \"startup\""})"},
        {R"({"method":"Add"})", R"({"ok":false,"error":"malformed call message"})"},
        {R"(["Add",1,2])", R"({"ok":false,"error":"malformed call message"})"},
        {"not json", R"({"ok":false,"error":"malformed call message"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(answerCall(methods, c.message), c.answer) << c.message;
}

}  // namespace
}  // namespace vidmora::shell
