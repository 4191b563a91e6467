// Why a connection ended, as the debug log tells it: the one line a reader of a peer's trouble
// (a player that reconnects, a stalled download) has to go on.
#include "server/http.h"

#include "base/log.h"

#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace vidmora::server {
namespace {

using namespace std::chrono_literals;

constexpr ServerOptions kQuick{.headerTimeout = 1s, .idleTimeout = 1s, .sendStallTimeout = 1s};

// The debug log switched on for the life of the object.
struct DebugLog {
    DebugLog() { setDebugLog(true); }
    ~DebugLog() { setDebugLog(false); }
};

bool logged(const test::LogCapture& log, const std::string& line) {
    auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ConnectionEnd, TheDebugLogSaysWhy) {
    DebugLog debug;
    test::TempDir dir;
    const std::string big = dir.path() / "big.mp4";
    {
        UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::ftruncate(fd.get(), 256 << 20), 0);  // sparse: no disk used, more than any socket buffer
    }
    // "ok", or for /big the large file, which a client that does not read stalls.
    auto handler = [&](const Request& request, Response& response) {
        if (request.path != "/big") {
            response.body = "ok";
            return;
        }
        response.file = std::make_shared<UniqueFd>(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
        response.parts.emplace_back(FileRange{0, std::int64_t{256} << 20});
    };
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string why;
        std::function<void(test::Client&)> client;  // leaves the connection to end by itself
        int requests;
    } cases[] = {
        {"peer closed",
         [&](test::Client& c) {
             c.sendRaw(request);
             EXPECT_EQ(c.read().status, 200u);
             ::shutdown(c.fd(), SHUT_WR);
         },
         1},
        {"idle",
         [&](test::Client& c) {
             c.sendRaw(request);
             EXPECT_EQ(c.read().status, 200u);
         },
         1},
        {"header timeout", [](test::Client& c) { c.sendRaw("GET / HTTP/1.1\r\nHost:"); }, 0},
        {"not kept alive", [](test::Client& c) { c.sendRaw("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); },
         1},
        {"bad request", [](test::Client& c) { c.sendRaw("GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n"); }, 0},
        {"send stalled", [](test::Client& c) { c.sendRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::LogCapture log;
        auto server = HttpServer::listen(0, kQuick);
        ASSERT_TRUE(server) << server.error().message();
        (*server)->serveInBackground(handler, {});
        test::Client client((*server)->port());
        c.client(client);
        const std::string want =
            fmt::format("[vidmora/http] connection 0 ended after {} request(s): {}", c.requests, c.why);
        EXPECT_TRUE(test::waitFor([&] { return logged(log, want); }, 10s)) << log.text();
        EXPECT_TRUE((*server)->shutdown(5s));
    }

    // A shutdown closes an idle connection; the line says it was the server's doing.
    test::LogCapture log;
    auto server = HttpServer::listen(0, kQuick);
    ASSERT_TRUE(server);
    (*server)->serveInBackground([](const Request&, Response& response) { response.body = "ok"; }, {});
    test::Client client((*server)->port());
    client.sendRaw(request);
    ASSERT_EQ(client.read().status, 200u);
    EXPECT_TRUE((*server)->shutdown(5s));
    EXPECT_TRUE(logged(log, "[vidmora/http] connection 0 ended after 1 request(s): shutdown")) << log.text();
}

TEST(ConnectionEnd, NothingIsLoggedWithoutDebug) {
    setDebugLog(false);
    test::LogCapture log;
    auto server = HttpServer::listen(0, kQuick);
    ASSERT_TRUE(server);
    (*server)->serveInBackground([](const Request&, Response& response) { response.body = "ok"; }, {});
    {
        test::Client client((*server)->port());
        client.sendRaw("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(client.read().status, 200u);
    }
    EXPECT_TRUE((*server)->shutdown(5s));
    EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace vidmora::server
