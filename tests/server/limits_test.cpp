// What a client may cost the server: time limits on silent, trickling, idle and stalled
// clients, descriptors when many clients stay connected, and starts that overlap.
#include "server/server.h"

#include "base/fd_limit.h"
#include "base/process.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace vidmora::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr ServerOptions kQuick{.headerTimeout = 1s, .idleTimeout = 1s, .sendStallTimeout = 1s};

// An HTTP server with short limits, answering "ok" or, for /big, a large sparse file.
class QuickServer {
public:
    explicit QuickServer(const fs::path& bigFile = {}) {
        auto listened = HttpServer::listen(0, kQuick);
        if (!listened) throw std::runtime_error(listened.error().message());
        server_ = *listened;
        server_->serveInBackground(
            [bigFile](const Request& request, Response& response) {
                if (request.path != "/big") {
                    response.body = "ok";
                    return;
                }
                response.file = std::make_shared<UniqueFd>(::open(bigFile.c_str(), O_RDONLY | O_CLOEXEC));
                response.parts.emplace_back(FileRange{0, static_cast<std::int64_t>(fs::file_size(bigFile))});
            },
            {});
    }
    ~QuickServer() { (void)server_->shutdown(2s); }
    int port() const { return server_->port(); }
    std::size_t open() const { return server_->openConnections(); }

private:
    std::shared_ptr<HttpServer> server_;
};

// Closed by the server: the end of input (or a reset) without any answer first.
bool closedWithoutAnswer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Tests that hold many sockets of their own need more than a 1,024 soft limit.
void needOpenFiles(std::uint64_t count) {
    auto limit = raiseOpenFileLimit();
    ASSERT_TRUE(limit);
    if (limit->soft < count) GTEST_SKIP() << "open-files limit " << limit->soft << " is below " << count;
}

TEST(ClientTimeouts, HalfSentRequestsAreClosedWhileOthersAreServed) {
    needOpenFiles(1500);
    if (::testing::Test::IsSkipped()) return;
    QuickServer server;
    std::vector<std::unique_ptr<test::Client>> halfSent;
    for (int i = 0; i < 500; ++i) {
        halfSent.push_back(std::make_unique<test::Client>(server.port()));
        halfSent.back()->sendRaw("GET /x HTTP/1.1\r\nHost: x\r\n");
    }
    test::Reply reply = test::get(server.port(), "/");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "ok");

    std::size_t closed = 0;
    for (auto& client : halfSent) closed += closedWithoutAnswer(client->fd());
    EXPECT_EQ(closed, halfSent.size());
    EXPECT_TRUE(test::waitFor([&] { return server.open() == 0; }, 10s)) << server.open() << " still open";
}

// The limit covers the whole header, not each read: a byte now and then does not keep the
// connection.
TEST(ClientTimeouts, AHeaderTrickledByteByByteIsCutOffAtTheHeaderLimit) {
    QuickServer server;
    test::Client trickler(server.port());
    const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60, 'a') + "\r\n\r\n";
    bool refused = false;
    for (char c : header) {
        if (::send(trickler.fd(), &c, 1, MSG_NOSIGNAL) != 1) {
            refused = true;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(refused || closedWithoutAnswer(trickler.fd()));
    EXPECT_TRUE(test::waitFor([&] { return server.open() == 0; }, 10s));
}

TEST(ClientTimeouts, AnIdleKeptAliveConnectionIsClosedAfterTheIdleLimit) {
    QuickServer server;
    test::Client client(server.port());
    client.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    test::Reply reply = client.read();
    ASSERT_EQ(reply.status, 200u);
    EXPECT_FALSE(reply.closed);
    EXPECT_TRUE(test::waitFor([&] { return server.open() == 0; }, 10s));
    EXPECT_TRUE(closedWithoutAnswer(client.fd()));
}

TEST(ClientTimeouts, AClientThatStopsReadingIsDropped) {
    test::TempDir dir;
    const fs::path big = dir.path() / "big.mp4";
    {
        UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::ftruncate(fd.get(), 256 << 20), 0);  // sparse: no disk used
    }
    QuickServer server(big);
    test::Client reader(server.port());
    reader.sendRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Nothing is read while the server fills the socket buffers and then waits.
    ASSERT_TRUE(test::waitFor([&] { return server.open() == 1; }, 10s));
    EXPECT_TRUE(test::waitFor([&] { return server.open() == 0; }, 30s)) << "the stalled sender is still there";
    // What had been buffered arrives, then the end: far short of the promised length.
    std::size_t received = 0;
    char chunk[1 << 16];
    for (;;) {
        ssize_t n = ::recv(reader.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
    }
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, std::size_t{256} << 20);
}

// Many clients keep connections open under a low descriptor limit (a user service's 1,024):
// the server closes those idle the longest and goes on answering newcomers.
TEST(DescriptorPressure, IdleConnectionsMakeRoomForNewClientsUnderALowLimit) {
    needOpenFiles(3000);
    if (::testing::Test::IsSkipped()) return;
    test::TempDir dir;
    const fs::path media = dir.path() / "media";
    fs::create_directories(media);
    test::writeFile(media / "clip.mp4", "12345");
    const fs::path log = dir.path() / "serve.log";
    const std::string command = "exec env HOME=" + dir.path().string() +
                                " DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string() +
                                " prlimit --nofile=1024:1024 " + VIDMORA_SERVE_BINARY + " --port 0 --media " +
                                media.string() + " 2>" + log.string();
    auto child = ChildProcess::start({"/bin/sh", {"-c", command}});
    ASSERT_TRUE(child);
    struct Stopper {
        ChildProcess& child;
        ~Stopper() { (void)test::stopChild(child, 10s); }
    } stopper{*child};
    ASSERT_TRUE(
        test::waitFor([&] { return test::readFile(log).find("mDNS registration failed") != std::string::npos; }, 20s))
        << test::readFile(log);
    const std::string text = test::readFile(log);
    EXPECT_NE(text.find("[server] open files limited to 1024 (hard limit 1024)"), std::string::npos) << text;
    const auto at = text.find("[server] running at http://");
    ASSERT_NE(at, std::string::npos) << text;
    const int port = std::stoi(text.substr(text.find(':', at + 27) + 1));

    const std::string listing = "GET /api/files HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<test::Client>> clients;
    for (int i = 0; i < 1100; ++i) {
        clients.push_back(std::make_unique<test::Client>(port));
        clients.back()->sendRaw(listing);
        test::Reply reply = clients.back()->read();
        ASSERT_EQ(reply.status, 200u) << "client " << i;
        ASSERT_NE(reply.body.find("clip.mp4"), std::string::npos) << "client " << i << ": " << reply.body;
    }
    test::Reply newcomer = test::get(port, "/api/files");
    EXPECT_EQ(newcomer.status, 200u);
    EXPECT_NE(newcomer.body.find("clip.mp4"), std::string::npos) << newcomer.body;
    // The first clients were the ones let go; the latest are still kept alive.
    EXPECT_TRUE(closedWithoutAnswer(clients.front()->fd()));
    clients.back()->sendRaw(listing);
    EXPECT_EQ(clients.back()->read().status, 200u);
}

class OverlappingStarts : public ::testing::Test {
protected:
    void SetUp() override { registrar.install(); }
    void TearDown() override { test::FakeRegistrar::uninstall(); }
    test::TempHome home;
    test::FakeRegistrar registrar;
};

// Starts from two threads at once: exactly one server is left, and it is the one the status,
// the port and the announcement all name; every replaced one has stopped listening.
TEST_F(OverlappingStarts, LeaveOneServerThatTheStatusNames) {
    Server server;
    auto starts = [&] {
        for (int i = 0; i < 8; ++i) server.start(0);
    };
    std::thread a(starts), b(starts);
    a.join();
    b.join();
    const int port = server.listeningPort();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(server.status().url.ends_with(":" + std::to_string(port))) << server.status().url;
    EXPECT_EQ(registrar.aliveCount(), 1u);
    for (const auto& entry : *registrar.entries) {
        if (entry.alive) {
            EXPECT_EQ(entry.port, port);
        } else if (entry.port != port) {
            EXPECT_THROW(test::Client{entry.port}, std::runtime_error) << entry.port;
        }
    }
    EXPECT_EQ(registrar.entries->size(), 16u);
    server.stop();
    EXPECT_EQ(registrar.aliveCount(), 0u);
}

}  // namespace
}  // namespace vidmora::server
