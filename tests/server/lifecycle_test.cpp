/*
 * Starts and stops the real server inside the test process and checks what a user, the log and the
 * network see of it. Start, Stop, Status and ListeningPort work on one server shared by the whole
 * process, so the fixture stops it after each test and puts a fake in place of the mDNS registrar.
 * Tests start on port 0, let the system choose a free port and then ask ListeningPort for it. One
 * test instead runs the stand-alone command as a child process and follows it through its log, its
 * standard output and SIGTERM.
 */
#include "server/server.h"

#include "base/process.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <cstring>
#include <thread>

namespace vidmora::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Lifecycle : public ::testing::Test {
protected:
    // The fake must be in place before the first Start, so that announcements end up in its
    // entries.
    void SetUp() override { registrar.install(); }
    void TearDown() override {
        // Stop comes first, so that the announcement is withdrawn through the same fake that
        // recorded it.
        Stop();
        test::FakeRegistrar::uninstall();
    }
    test::TempHome home;
    test::FakeRegistrar registrar;
};

// A port some other program holds.
struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    HeldPort() {
        // The port stays 0, so the system picks a free one and the test depends on no fixed
        // number.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // This is the same wildcard address the server listens on. On Linux, a socket already
        // listening there makes a second bind fail even with SO_REUSEADDR.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 1);
        // Only getsockname can tell which port was picked, and it gives it in network byte order.
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

// Values outside the port range are printed as they are, neither clamped nor wrapped, so that a
// message can name the port that was asked for.
TEST(PortStr, IsPlainDecimal) {
    EXPECT_EQ(portStr(8765), "8765");
    EXPECT_EQ(portStr(0), "0");
    EXPECT_EQ(portStr(-1), "-1");
    EXPECT_EQ(portStr(70000), "70000");
}

TEST(GetLocalIP, IsDottedIPv4OrLocalhost) {
    const std::string ip = getLocalIP();
    in_addr parsed{};
    EXPECT_TRUE(ip == "localhost" || ::inet_pton(AF_INET, ip.c_str(), &parsed) == 1) << ip;
    // A loopback address would be of no use to the other devices that are to open the URL.
    EXPECT_FALSE(ip.starts_with("127.")) << ip;
}

TEST_F(Lifecycle, StartRecordsTheAddressLogsAndAnnounces) {
    test::LogCapture log;
    Start(0);
    const int port = ListeningPort();
    ASSERT_GT(port, 0);
    const std::string url = "http://" + getLocalIP() + ":" + std::to_string(port);
    EXPECT_EQ(Status().url, url);
    EXPECT_EQ(Status().error, "");
    ASSERT_EQ(registrar.entries->size(), 1u);
    const auto& entry = registrar.entries->front();
    EXPECT_EQ(entry.port, port);
    EXPECT_EQ(entry.instance, "brenvik-mac");
    EXPECT_EQ(entry.type, "_http._tcp");
    EXPECT_EQ(entry.domain, "local.");
    EXPECT_EQ(entry.txt, std::vector<std::string>{"path=/api/files"});
    // The whole log is compared, so an extra line or a change of order fails too.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[server] running at " + url,
                               "[server] mDNS advertised as brenvik-mac._http._tcp.local. (path=/api/files)"}));
    EXPECT_EQ(test::get(port, "/api/files").status, 200u);

    Stop();
    EXPECT_EQ(Status().url, "");
    EXPECT_EQ(registrar.aliveCount(), 0u);
    EXPECT_EQ(log.lines().back(), "[server] mDNS stopped");
    // The client's constructor throws when it cannot connect, which shows that the port is closed.
    EXPECT_THROW(test::Client{port}, std::runtime_error);
}

TEST_F(Lifecycle, PortHeldByAnotherProgramIsReportedAndNothingIsAnnounced) {
    HeldPort held;
    test::LogCapture log;
    Start(held.port);
    const std::string address = "0.0.0.0:" + std::to_string(held.port);
    EXPECT_EQ(Status().url, "");
    EXPECT_EQ(Status().error, "Port in use: listen tcp " + address + ": bind: address already in use");
    // This flag tells a port that is taken from one that can never be used; the error text starts
    // with "Port in use" in both cases.
    EXPECT_TRUE(Status().portHeld);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[server] failed to listen on " + address + ": listen tcp " +
                                                    address + ": bind: address already in use"});
    EXPECT_TRUE(registrar.entries->empty());
    Stop();  // nothing runs: no effect, no log line, the error stays
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(Status().error.starts_with("Port in use: "));
}

TEST_F(Lifecycle, PortsOutsideTheRangeFailToListenInsteadOfWrapping) {
    // Cut to 16 bits, 65536 + 8765 would become 8765 and -1 would become 65535, both valid ports.
    // The server would then quietly listen somewhere nobody asked for.
    for (std::int64_t port : {70000LL, 65536LL + 8765, -1LL, -8765LL}) {
        Start(port);
        const std::string address = "0.0.0.0:" + std::to_string(port);
        EXPECT_EQ(Status().error, "Port in use: listen tcp " + address + ": invalid port") << port;
        EXPECT_FALSE(Status().portHeld) << port;
        EXPECT_EQ(Status().url, "") << port;
        EXPECT_EQ(ListeningPort(), 0) << port;
    }
    EXPECT_TRUE(registrar.entries->empty());
}

TEST_F(Lifecycle, RestartOnANewPortWithdrawsTheOldAnnouncementFirst) {
    Start(0);
    const int first = ListeningPort();
    Start(0);
    const int second = ListeningPort();
    ASSERT_NE(first, second);
    ASSERT_EQ(registrar.entries->size(), 2u);
    // The fake keeps withdrawn entries and only marks them as no longer alive, so the first one
    // can still be checked here.
    EXPECT_FALSE((*registrar.entries)[0].alive);
    EXPECT_TRUE((*registrar.entries)[1].alive);
    EXPECT_EQ((*registrar.entries)[1].port, second);
    EXPECT_THROW(test::Client{first}, std::runtime_error);
    EXPECT_EQ(test::get(second, "/api/files").status, 200u);
    // A successful start clears an earlier error.
    HeldPort held;
    // This start fails while a server from the previous one is up, and leaves an error for the
    // next start to clear.
    Start(held.port);
    EXPECT_FALSE(Status().error.empty());
    Start(0);
    EXPECT_EQ(Status().error, "");
}

TEST_F(Lifecycle, StopClosesIdleConnectionsAtOnce) {
    Start(0);
    test::Client idle(ListeningPort());
    idle.sendRaw("GET /api/files HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading the full reply first makes the connection idle, with no request under way when Stop
    // is called.
    ASSERT_EQ(idle.read().status, 200u);
    auto t0 = std::chrono::steady_clock::now();
    Stop();
    // Well under the five seconds that Stop grants a running transfer, so an idle connection
    // cannot have been waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(idle.peerClosed());
}

TEST_F(Lifecycle, StopWaitsFiveSecondsForATransferThenLeavesItToFinish) {
    test::TempDir media;
    // 48 MiB is meant to be more than the socket buffers take, so the server stays in mid-transfer
    // as long as the client does not read.
    const std::size_t size = 48u << 20;
    test::writeFile(media.path() / "long.mp4", std::string(size, 'v'));
    home.useMediaFolder(media.path());
    Start(0);
    test::Client slow(ListeningPort());
    slow.sendRaw("GET /api/video?id=long.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(200ms);  // the server is now blocked on a full socket

    // Capturing starts after Start, so the two lines expected below come from Stop alone.
    test::LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    Stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound is slightly under five seconds to allow for timer slack, and the upper one
    // leaves room for a busy machine.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7s);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_TRUE(lines[0].starts_with("[server] shutdown: ")) << lines[0];
    EXPECT_EQ(lines[1], "[server] mDNS stopped");

    // Stop has returned by now, yet the reply must still arrive whole: giving up the wait must not
    // cut the connection.
    test::Reply reply = slow.read();  // the transfer goes on to the end
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body.size(), size);
    EXPECT_TRUE(slow.peerClosed());
}

}  // namespace
}  // namespace vidmora::server

namespace vidmora::server {
namespace {

// The stand-alone command: options count for one run only, SIGTERM stops it cleanly.
TEST(ServeCommand, ServesWithRunOnlyOptionsAndStopsOnSigterm) {
    test::TempDir dir;
    const fs::path media = dir.path() / "media";
    fs::create_directories(media);
    test::writeFile(media / "clip.mp4", "12345");
    const fs::path log = dir.path() / "serve.log";
    // With HOME in the temporary folder, the command neither reads nor writes the settings of
    // whoever runs the tests.
    const std::string env = "HOME=" + dir.path().string();
    // No socket exists at this path, so the mDNS registration is bound to fail and nothing is
    // announced on the real network.
    const std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string();
    // Both exec and env replace the process instead of starting another, so the child's process id
    // is the server's own and SIGTERM reaches it rather than a shell.
    const std::string command = "exec env " + env + " " + bus + " " + VIDMORA_SERVE_BINARY + " --port 0 --media " +
                                media.string() + " 2>" + log.string() + " >" + (dir.path() / "serve.out").string();
    auto child = ChildProcess::start({"/bin/sh", {"-c", command}});
    ASSERT_TRUE(child);
    // The failed registration is logged after the line with the address, so once it appears the
    // port can be read from the log.
    ASSERT_TRUE(
        test::waitFor([&] { return test::readFile(log).find("mDNS registration failed") != std::string::npos; }, 10s))
        << test::readFile(log);
    const std::string text = test::readFile(log);
    const auto at = text.find("[server] running at http://");
    ASSERT_NE(at, std::string::npos) << text;
    // The text searched for is 27 characters long, so the search begins at the host and skips the
    // colon of "http:". The next colon is the one before the port.
    const int port = std::stoi(text.substr(text.find(':', at + 27) + 1));
    test::Reply listing = test::get(port, "/api/files");
    EXPECT_NE(listing.body.find("\"id\":\"clip.mp4\""), std::string::npos) << listing.body;
    // Standard output holds the one line a user needs, with the address the log names.
    const fs::path out = dir.path() / "serve.out";
    EXPECT_TRUE(test::waitFor([&] { return test::readFile(out).ends_with('\n'); }, 10s));
    // The URL begins 20 characters in, after "[server] running at ", and runs to the end of that
    // line.
    EXPECT_EQ(test::readFile(out),
              "Open " + text.substr(at + 20, text.find('\n', at) - at - 20) + "/ on any device of your network\n");

    EXPECT_TRUE(test::stopChild(*child, 10s));
    EXPECT_NE(test::readFile(log).find("[server] SIGTERM received, stopping"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / ".config/vidmora/server.json"));  // nothing was saved

    // 70000 is a number, so it passes the option parser and fails only on listening. The x in the
    // next run already fails as an option and brings up the usage text.
    auto failing = runChild({VIDMORA_SERVE_BINARY, {"--port", "70000"}, OutputMode::Discard, ErrorOutputMode::Capture});
    EXPECT_FALSE(failing.status);
    EXPECT_NE(failing.stderrText.find("[server] failed to listen on 0.0.0.0:70000: "), std::string::npos)
        << failing.stderrText;
    auto misuse = runChild({VIDMORA_SERVE_BINARY, {"--port", "x"}, OutputMode::Discard, ErrorOutputMode::Capture});
    EXPECT_FALSE(misuse.status);
    EXPECT_NE(misuse.stderrText.find("usage: vidmora-serve"), std::string::npos);
}

}  // namespace
}  // namespace vidmora::server

namespace vidmora::server {
namespace {

TEST_F(Lifecycle, ListensOnIPv6AsWellAsIPv4) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 on this machine";
    // A receive limit of ten seconds turns a server that never answers into a failed test instead
    // of a hang.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Start(0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<std::uint16_t>(ListeningPort()));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The value is saved at once, because later calls may overwrite errno.
    const int err = errno;
    // The kernel may support IPv6 while ::1 is not configured, which says nothing about the
    // server, so the test is skipped. Another error, such as a refused connection, does count as a
    // failure.
    if (!connected && err == EADDRNOTAVAIL) {
        ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback address";
    }
    EXPECT_TRUE(connected) << std::strerror(err);
    const std::string request = "GET /api/files HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char head[12] = {};
    // The status line may arrive in pieces, and MSG_WAITALL waits for all 12 bytes, which is the
    // length of "HTTP/1.1 200".
    EXPECT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");
    ::close(fd);
}

}  // namespace
}  // namespace vidmora::server
