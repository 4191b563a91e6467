// The player page beside the API: its answers from a small asset table, then the real router
// on loopback, where every path that is not the page's keeps its old answer.
#include "server/player.h"
#include "server/server.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace vidmora::server {
namespace {

namespace fs = std::filesystem;
using test::Reply;

// The exact header value, compared as one string in two places: on servePlayer's own answer and on
// the page fetched over HTTP. The literals join without a separator, so the space ending each of
// the first two pieces belongs to the value; reordering directives or changing a space fails both
// tests.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self' blob:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Brace lists instead of string literals, so no terminating zero joins the content: kDocument is
// exactly 3 bytes and must come out as the body "<p>".
const unsigned char kDocument[] = {'<', 'p', '>'};
const unsigned char kScript[] = {'1', ';'};
// Table paths have no leading slash, request paths do: "/player/assets/index.1a2b3c4d.js" finds
// the second entry. The document is reached through "/" alone, not under its own path. Three
// entries share the same bytes, so their differing content types can only come from the names.
const Asset kTree[] = {
    {"player/index.html", kDocument},
    {"player/assets/index.1a2b3c4d.js", kScript},
    {"player/assets/favicon.5e6f7a8b.svg", kScript},
    {"player/assets/manifest.9c0d1e2f.webmanifest", kScript},
};

// The target must be copied before the path is moved from. Both fields get the same text, so a
// query put in here would not be split off.
Request requestFor(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.target = path;
    r.path = std::move(path);
    return r;
}

// Calls servePlayer without a server, so its return value can be checked: true means it has
// answered, a 405 included, and false means the request is still the router's to answer.
TEST(ServePlayer, AnswersTheDocumentAndItsAssetsOnly) {
    // When handled is false, the remaining fields are placeholders: the loop then checks that the
    // response was left alone and skips the comparisons with them.
    struct Case {
        const char* method;
        const char* path;
        bool handled;
        unsigned status;
        const char* type;
        const char* cache;
    } const cases[] = {
        {"GET", "/", true, 200, "text/html; charset=utf-8", "no-cache"},
        {"HEAD", "/", true, 200, "text/html; charset=utf-8", "no-cache"},
        {"POST", "/", true, 405, "text/plain; charset=utf-8", ""},
        {"GET", "/player/assets/index.1a2b3c4d.js", true, 200, "text/javascript; charset=utf-8",
         "public, max-age=31536000, immutable"},
        {"GET", "/player/assets/favicon.5e6f7a8b.svg", true, 200, "image/svg+xml",
         "public, max-age=31536000, immutable"},
        {"GET", "/player/assets/manifest.9c0d1e2f.webmanifest", true, 200, "application/manifest+json; charset=utf-8",
         "public, max-age=31536000, immutable"},
        {"DELETE", "/player/assets/index.1a2b3c4d.js", true, 405, "text/plain; charset=utf-8", ""},
        // Everything else is left to the router, untouched.
        {"GET", "/player/index.html", false, 0, "", ""},
        {"GET", "/player/assets/index.js", false, 0, "", ""},
        {"GET", "/player/../api/files", false, 0, "", ""},
        {"GET", "/player/assets/../index.html", false, 0, "", ""},
        {"GET", "/player", false, 0, "", ""},
        {"GET", "/player/", false, 0, "", ""},
        {"GET", "/index.html", false, 0, "", ""},
        {"GET", "/assets/index.1a2b3c4d.js", false, 0, "", ""},
        {"GET", "/api/files", false, 0, "", ""},
    };
    for (const Case& c : cases) {
        Response response;
        // Zero is no HTTP status, so a declined request that still set one is noticed, and a
        // handled one must have set its 200 itself.
        response.status = 0;
        const bool handled = servePlayer(kTree, requestFor(c.method, c.path), response);
        ASSERT_EQ(handled, c.handled) << c.method << " " << c.path;
        if (!handled) {
            EXPECT_EQ(response.status, 0u) << c.path;
            EXPECT_TRUE(response.headers.begin() == response.headers.end()) << c.path;
            continue;
        }
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(response.headers["Content-Type"], c.type) << c.path;
        EXPECT_EQ(response.headers["Cache-Control"], c.cache) << c.path;
        EXPECT_EQ(response.headers["X-Content-Type-Options"], "nosniff") << c.path;
        // HTTP requires a 405 to name the methods that are allowed.
        if (c.status == 405) {
            EXPECT_EQ(response.headers["Allow"], "GET, HEAD");
        }
    }

    // The table above compares no bodies and no policy, so one document and one script are fetched
    // again for these.
    Response document;
    ASSERT_TRUE(servePlayer(kTree, requestFor("GET", "/"), document));
    EXPECT_EQ(document.body, "<p>");
    EXPECT_EQ(document.headers["Content-Security-Policy"], kPolicy);
    Response script;
    ASSERT_TRUE(servePlayer(kTree, requestFor("GET", "/player/assets/index.1a2b3c4d.js"), script));
    EXPECT_EQ(script.body, "1;");
}

// The same two requests succeed with kTree, so here the empty table alone makes servePlayer
// decline.
TEST(ServePlayer, WithoutACarriedPageLeavesTheRootToTheRouter) {
    Response response;
    EXPECT_FALSE(servePlayer({}, requestFor("GET", "/"), response));
    EXPECT_FALSE(servePlayer({}, requestFor("GET", "/player/assets/index.1a2b3c4d.js"), response));
}

TEST(PlayerInvitation, NamesTheAddressToType) {
    // The address goes in without a final slash and the sentence adds it.
    EXPECT_EQ(playerInvitation("http://192.168.1.20:8765"),
              "Open http://192.168.1.20:8765/ on any device of your network");
}

class PlayerOnTheServer : public test::RunningServer {
protected:
    // One empty folder is enough: it gives the root listing a single entry, and it serves as an
    // empty but existing media folder in the status test.
    void fillMedia() override { fs::create_directories(media / "Show"); }
};

TEST_F(PlayerOnTheServer, OtherPathsKeepTheirExactAnswers) {
    const std::string notFound = "404 page not found\n";
    // Bodies are compared whole, down to the final newline. HEAD expects an empty one because such
    // an answer never carries a body, though its content type is still sent.
    struct Case {
        const char* method;
        const char* target;  // sent as is: no client tidies "..", as a browser would
        unsigned status;
        const char* type;
        std::string body;
    } const cases[] = {
        {"GET", "/api/files", 200, "application/json",
         "{\"parentPath\":null,\"folders\":[{\"id\":\"/Show\",\"name\":\"Show\"}],\"videos\":[],\"vtts\":[]}\n"},
        {"GET", "/api/files?path=/Show", 200, "application/json",
         "{\"parentPath\":\"\",\"folders\":[],\"videos\":[],\"vtts\":[]}\n"},
        {"GET", "/api/video?id=gone.mp4", 404, "application/json", "{\"error\":\"file not found\"}\n"},
        {"GET", "/api/vtt?id=../x.vtt", 400, "application/json", "{\"error\":\"invalid id\"}\n"},
        {"HEAD", "/api/files", 405, "application/json", ""},
        {"GET", "/player/../api/files", 404, "text/plain; charset=utf-8", notFound},
        {"GET", "/player/%2e%2e/api/files", 404, "text/plain; charset=utf-8", notFound},
        {"GET", "/player/index.html", 404, "text/plain; charset=utf-8", notFound},
        {"GET", "/player/assets/nothing.js", 404, "text/plain; charset=utf-8", notFound},
        {"GET", "/player", 404, "text/plain; charset=utf-8", notFound},
        {"GET", "/index.html", 404, "text/plain; charset=utf-8", notFound},
        {"GET", "/nowhere", 404, "text/plain; charset=utf-8", notFound},
        {"OPTIONS", "/player/status", 204, "", ""},
    };
    for (const Case& c : cases) {
        Reply r = test::request(port, c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        // Expected on the errors too, while the next two checks show that the page's policy and
        // caching headers do not spread to other paths.
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.target;
        EXPECT_EQ(r.header("Content-Security-Policy"), "") << c.target;
        EXPECT_EQ(r.header("Cache-Control"), "") << c.target;
    }
}

TEST_F(PlayerOnTheServer, RootServesTheBuiltPageWhoseAssetsAreThere) {
    // Stops here with the remedy, since without assets the root is left to the router and the
    // checks below would fail with no hint of the cause.
    ASSERT_FALSE(playerAssets().empty()) << "the player page was not built: run `npm run build` in frontend/, "
                                            "then build again";
    Reply page = test::get(port, "/");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Content-Security-Policy"), kPolicy);
    EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(page.header("Cache-Control"), "no-cache");
    // A query does not change which document is served.
    EXPECT_EQ(test::get(port, "/?video=Show/a.mp4").body, page.body);

    // Every file the document names is carried, under the one prefix, with a hashed name.
    const std::regex reference(R"((?:src|href)="(/[^"]*)\")");
    int found = 0;
    // The iterator keeps pointing into page.body and the regex, so both must outlive the loop; a
    // default-constructed iterator marks the end.
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), reference); it != std::sregex_iterator();
         ++it) {
        const std::string path = (*it)[1];
        // A name such as index.1a2b3c4d.js passes: a stem, eight lowercase hex digits, an
        // extension. The hash matters because the answer may be cached for 31536000 seconds, 365
        // days, so changed content needs a new name to be seen.
        EXPECT_TRUE(std::regex_match(path, std::regex(R"(/player/assets/[\w-]+\.[0-9a-f]{8}\.\w+)"))) << path;
        Reply asset = test::get(port, path);
        EXPECT_EQ(asset.status, 200u) << path;
        EXPECT_EQ(asset.header("Cache-Control"), "public, max-age=31536000, immutable") << path;
        ++found;
    }
    // Without this count, a page in which the pattern matched nothing would pass the loop
    // unchecked.
    EXPECT_GE(found, 2) << page.body;
}

TEST_F(PlayerOnTheServer, StatusTellsAnUnsetFolderFromAMissingOrReadyOne) {
    // Uses EXPECT because ASSERT returns without a value, which a lambda returning the body cannot
    // do. The headers are checked again at each call.
    const auto state = [this] {
        Reply r = test::get(port, "/player/status");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        return r.body;
    };
    EXPECT_EQ(state(), "{\"mediaFolder\":\"ready\"}\n");
    // The same server is asked after each change, so a new folder must take effect without a
    // restart. Show is empty, so "ready" does not depend on there being videos.
    home.useMediaFolder(media / "Show");
    EXPECT_EQ(state(), "{\"mediaFolder\":\"ready\"}\n");
    home.useMediaFolder(media / "gone");
    EXPECT_EQ(state(), "{\"mediaFolder\":\"missing\"}\n");
    // A path that exists but is a regular file counts as missing, just like one that was never
    // created.
    test::writeFile(media / "file", "x");
    home.useMediaFolder(media / "file");
    EXPECT_EQ(state(), "{\"mediaFolder\":\"missing\"}\n");
    // A setting of spaces alone counts as unset, not as a folder with an odd name.
    home.useMediaFolder("   ");
    EXPECT_EQ(state(), "{\"mediaFolder\":\"not-configured\"}\n");
    // Empty listings alike: only the status tells these apart.
    EXPECT_EQ(test::get(port, "/api/files").body, "{\"parentPath\":null,\"folders\":[],\"videos\":[],\"vtts\":[]}\n");
    EXPECT_EQ(test::request(port, "POST", "/player/status").status, 405u);
}

}  // namespace
}  // namespace vidmora::server
