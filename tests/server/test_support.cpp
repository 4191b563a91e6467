/*
 * Surrounds the server tests with a private home, a blocking loopback client, polling helpers and
 * a registrar that records what is published. RunningServer ties these together: SetUp installs
 * the registrar and writes the settings before Start, and TearDown stops the server before the
 * registrar goes. TempHome changes environment variables of the whole process, so nested ones must
 * end in reverse order.
 */
#include "test_support.h"

#include "server/mdns.h"
#include "server/server.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vidmora::server::test {

namespace http = boost::beast::http;

namespace {
// Copies the value, since a later setenv may invalidate getenv's pointer, and keeps unset apart
// from empty so that restoreEnv can bring back either state.
std::optional<std::string> getEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void restoreEnv(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}
}  // namespace

TempHome::TempHome() : oldHome_(getEnv("HOME")), oldXdg_(getEnv("XDG_CONFIG_HOME")) {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
}

// Runs before the members are destroyed, so HOME no longer names the temporary folder when dir_
// goes away.
TempHome::~TempHome() {
    restoreEnv("HOME", oldHome_);
    restoreEnv("XDG_CONFIG_HOME", oldXdg_);
}

void TempHome::writeSettings(const std::string& text) const {
    fs::create_directories(settingsFile().parent_path());
    writeFile(settingsFile(), text);
}

void TempHome::useMediaFolder(const fs::path& folder) const {
    if (!SaveConfig(Config{kDefaultPort, folder.string()})) throw std::runtime_error("SaveConfig failed");
}

std::string patternBytes(std::size_t size) {
    std::string out(size, '\0');
    // i * 7 alone would repeat every 256 bytes; i / 251 breaks that. Byte 0 is 0, while byte 256
    // is 1792 + 1, masked to 1, so data taken 256 bytes off does not match.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return out;
}

std::string Reply::header(const std::string& name) const {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
}

Client::Client(int port, const char* from) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("bind failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Client::~Client() { ::close(fd_); }

void Client::sendRaw(const std::string& bytes) {
    std::string_view rest = bytes;
    // send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an error instead
    // of SIGPIPE, and the quiet return lets a test still read a reply sent before the close.
    while (!rest.empty()) {
        ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Feeds the parser from pending_ first and from the socket only when more is needed. Bytes beyond
// the end of this reply stay in pending_ for the next call, so several replies can be read from
// one connection. Each failure path returns the untouched Reply, with status 0.
Reply Client::read(bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // A reply to HEAD may carry a Content-Length with no body behind it; without skip the parser
    // would wait for those bytes.
    parser.skip(head);
    Reply reply;
    char chunk[65536];
    for (;;) {
        while (!pending_.empty() && !parser.is_done()) {
            boost::system::error_code ec;
            std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
            pending_.erase(0, used);
            // The parser wants unconsumed bytes again together with new ones, which is why only
            // the used part was erased.
            if (ec == http::error::need_more) break;
            if (ec) return reply;
            if (used == 0) break;
        }
        if (parser.is_done()) break;
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0) return reply;
        // A body with neither a length nor chunking ends when the connection closes; put_eof
        // completes such a reply, and a truncated one stays undone.
        if (n == 0) {
            boost::system::error_code ec;
            parser.put_eof(ec);
            if (!parser.is_done()) return reply;
            break;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto& msg = parser.get();
    reply.status = msg.result_int();
    for (const auto& field : msg) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers.emplace(name, std::string(field.value()));
    }
    reply.body = msg.body();
    // Taken from the HTTP version and the Connection header, not from the socket; peerClosed tests
    // the socket itself.
    reply.closed = !msg.keep_alive();
    return reply;
}

bool Client::peerClosed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    // Zero means an orderly close. Unread data gives 1 and a reset gives -1, both reported as
    // false; MSG_PEEK leaves the data for read.
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

Reply request(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers) {
    Client client(port);
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    raw += "Connection: close\r\n\r\n";
    client.sendRaw(raw);
    return client.read(method == "HEAD");
}

// The iterator's own descriptor on the directory is counted too, so compare two counts rather than
// trust one as absolute.
std::size_t openFdCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Result<void> stopChild(ChildProcess& child, std::chrono::milliseconds limit) {
    const pid_t pid = child.pid();
    // Ended means a zombie waiting to be reaped (field 3 of /proc/PID/stat is "Z").
    auto ended = [pid] {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The program name in parentheses may itself contain blanks or a ')', so the search is for
        // the last one. In "7 (a) b) Z 1" the state stands two characters after it.
        auto close = stat.rfind(')');
        return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
    };
    ::kill(pid, SIGTERM);
    if (!waitFor(ended, limit)) ::kill(pid, SIGKILL);
    return child.wait();
}

namespace {
// Shares ownership of the entries, so its destructor may run after the FakeRegistrar is gone. It
// holds an index because push_back can move the elements; entries are marked dead, not erased, so
// indexes stay valid.
class FakeRegistration : public Registration {
public:
    FakeRegistration(std::shared_ptr<std::vector<FakeRegistrar::Entry>> entries, std::size_t index)
        : entries_(std::move(entries)), index_(index) {}
    ~FakeRegistration() override { (*entries_)[index_].alive = false; }

private:
    std::shared_ptr<std::vector<FakeRegistrar::Entry>> entries_;
    std::size_t index_;
};
}  // namespace

void FakeRegistrar::install() {
    setRegistrar([entries = entries](const ServiceSpec& spec,
                                     RegistrationListener listener) -> Result<std::unique_ptr<Registration>> {
        entries->push_back({spec.port, spec.txt, spec.instance, spec.type, spec.domain, true});
        listener({RegistrationEvent::Kind::Published, spec.instance});
        return std::make_unique<FakeRegistration>(entries, entries->size() - 1);
    });
}

void FakeRegistrar::uninstall() { setRegistrar(nullptr); }

std::size_t FakeRegistrar::aliveCount() const {
    std::size_t n = 0;
    for (const auto& e : *entries) n += e.alive ? 1 : 0;
    return n;
}

void RunningServer::SetUp() {
    registrar.install();
    media = sandbox.path() / "media";
    fs::create_directories(media);
    fillMedia();
    home.useMediaFolder(media);
    // Port 0 lets the system choose a free port, which ListeningPort then reports. The folder and
    // settings must be in place by now.
    Start(0);
    port = ListeningPort();
    ASSERT_NE(port, 0) << Status().error;
}

void RunningServer::TearDown() {
    Stop();
    FakeRegistrar::uninstall();
}

}  // namespace vidmora::server::test
