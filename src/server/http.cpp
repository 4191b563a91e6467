#include "server/http.h"

#include "base/file_io.h"
#include "base/log.h"
#include "base/percent.h"
#include "base/saturating.h"
#include "server/form.h"
#include "server/http_date.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace vidmora::server {

namespace http = boost::beast::http;

// ---- Request and response ----

std::string Request::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
}

std::optional<std::string> Request::queryValue(std::string_view key) const { return formValue(rawQuery, key); }

std::int64_t Response::bodyLength() const {
    if (!file) return static_cast<std::int64_t>(body.size());
    std::int64_t total = 0;
    for (const auto& part : parts) {
        if (const auto* text = std::get_if<std::string>(&part))
            total = addSaturated(total, static_cast<std::int64_t>(text->size()));
        else
            total = addSaturated(total, std::get<FileRange>(part).length);
    }
    return total;
}

void writePlainError(Response& response, unsigned status, std::string_view message) {
    response.status = status;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body.assign(message);
    response.body += '\n';
    response.file.reset();
    response.parts.clear();
}

// ---- Server ----

namespace {

// Matches the usual server default: room for large headers (a Range with many parts) while
// still bounding what one request can make us hold.
constexpr std::uint64_t kHeaderLimit = (1u << 20) + 4096;
// A small request body is read and dropped to keep the connection; a larger one (or a chunked
// one) closes the connection after the answer instead.
constexpr std::uint64_t kDiscardLimit = std::uint64_t{256} * 1024;

// `more`: file bytes follow at once, so let the kernel put this text in the same segments.
bool sendAll(int fd, std::string_view data, bool more = false) {
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    return writeAllWith(data, [&](const char* bytes, std::size_t size) { return ::send(fd, bytes, size, flags); })
        .has_value();
}

bool sendFileRange(int fd, int fileFd, FileRange range) {
    off_t offset = static_cast<off_t>(range.offset);
    std::int64_t left = range.length;
    while (left > 0) {
        // Moderate pieces: one huge call streams slower on loopback than a run of 2 MiB ones.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 21));
        ssize_t n = ::sendfile(fd, fileFd, &offset, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;  // the file shrank under us: the promised length cannot be kept
        left -= n;
    }
    return true;
}

// Holds a socket's partial segments back while it lives; leaving pushes out what is left.
class CorkedSocket {
public:
    explicit CorkedSocket(int fd) : fd_(fd) { set(1); }
    ~CorkedSocket() { set(0); }
    CorkedSocket(const CorkedSocket&) = delete;
    CorkedSocket& operator=(const CorkedSocket&) = delete;

private:
    void set(int on) { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int fd_;
};

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string statusLine(unsigned status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
    line.append(reason.data(), reason.size());
    line += "\r\n";
    return line;
}

bool writeResponse(int fd, const Request* request, Response& response, bool keepAlive, unsigned version) {
    if (response.headers.find("Date") == response.headers.end())
        response.set("Date", httpDate(static_cast<std::int64_t>(std::time(nullptr))));
    if (bodyAllowed(response.status))
        response.set("Content-Length", std::to_string(response.bodyLength()));
    else
        response.headers.erase("Content-Length");
    if (!keepAlive)
        response.set("Connection", "close");
    else if (version == 10)
        response.set("Connection", "keep-alive");

    std::string head = statusLine(response.status);
    for (const auto& field : response.headers) {
        head.append(field.name_string().data(), field.name_string().size());
        head += ": ";
        head.append(field.value().data(), field.value().size());
        head += "\r\n";
    }
    head += "\r\n";

    const bool withBody = bodyAllowed(response.status) && !(request && request->method == "HEAD");
    if (!withBody) return sendAll(fd, head);
    if (!response.file) {
        // A large body (a folder listing) goes out from where it is rather than copied
        // behind the header first.
        if (response.body.size() > 16384) return sendAll(fd, head, true) && sendAll(fd, response.body);
        head += response.body;
        return sendAll(fd, head);
    }
    // Corked, the kernel sends only full segments until the answer ends, as nginx's
    // tcp_nopush does: without it, each sendfile piece ends in a short pushed segment and
    // loopback streaming ran about 15 % slower.
    CorkedSocket cork(fd);
    if (!sendAll(fd, head, !response.parts.empty())) return false;
    for (const auto& part : response.parts) {
        bool sent = std::holds_alternative<std::string>(part)
                        ? sendAll(fd, std::get<std::string>(part), &part != &response.parts.back())
                        : sendFileRange(fd, response.file->get(), std::get<FileRange>(part));
        if (!sent) return false;
    }
    return true;
}

void writeProtocolError(int fd, unsigned status, std::string_view text) {
    Response response;
    response.status = status;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body.assign(text);
    writeResponse(fd, nullptr, response, false, 11);
}

// Splits the request target into its decoded path and raw query. Accepts the origin form,
// the absolute form and "*".
bool parseTarget(std::string_view target, Request& request) {
    if (target == "*") {
        request.path = "*";
        return true;
    }
    if (target.empty()) return false;
    if (target.front() != '/') {
        std::size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return false;
        std::string_view rest = target.substr(scheme + 3);
        std::size_t pathStart = rest.find_first_of("/?");
        target = pathStart == std::string_view::npos ? std::string_view("/") : rest.substr(pathStart);
        if (target.front() == '?') {
            request.rawQuery = std::string(target.substr(1));
            request.path = "/";
            return true;
        }
    }
    std::size_t question = target.find('?');
    auto path = percentDecode(target.substr(0, question));
    if (!path) return false;
    request.path = std::move(*path);
    if (question != std::string_view::npos) request.rawQuery = std::string(target.substr(question + 1));
    return true;
}

}  // namespace

using Clock = std::chrono::steady_clock;

struct HttpServer::Shared {
    struct Conn {
        int fd;
        bool active;
        bool evicted = false;  // closed to make room; its thread has yet to notice
        Clock::time_point idleSince = Clock::now();
    };

    explicit Shared(ServerOptions opts) : options(opts) {}

    const ServerOptions options;
    std::mutex mu;
    std::condition_variable changed;
    int listenFd = -1;
    bool serving = false;
    bool shuttingDown = false;
    bool acceptEnded = false;
    std::uint64_t nextId = 0;
    std::unordered_map<std::uint64_t, Conn> conns;
    // Beyond this many open connections the idle ones make room for new ones, so that the
    // descriptors a request needs (the settings file, the media) stay available.
    std::size_t connectionCap = std::numeric_limits<std::size_t>::max();

    // Idle: waiting for the next request, closed at once by a shutdown or to make room.
    bool markIdle(std::uint64_t id) {
        std::lock_guard lock(mu);
        Conn& conn = conns.at(id);
        conn.active = false;
        conn.idleSince = Clock::now();
        return !shuttingDown && !conn.evicted;
    }
    bool markActive(std::uint64_t id) {
        std::lock_guard lock(mu);
        Conn& conn = conns.at(id);
        if (shuttingDown || conn.evicted) return false;
        conn.active = true;
        return true;
    }
    bool stopping() {
        std::lock_guard lock(mu);
        return shuttingDown;
    }
    // Only the connection's own thread closes its descriptor, after leaving the table, so a
    // shutdown never touches a number the system has already handed out again.
    void finish(std::uint64_t id, int fd) {
        {
            std::lock_guard lock(mu);
            conns.erase(id);
        }
        ::close(fd);
        changed.notify_all();
    }
    // Shuts down up to `count` of the connections idle the longest (never `spare`); their
    // threads then see the end of input and close them. Returns how many. Holds mu.
    std::size_t evictOldestIdleLocked(std::size_t count, std::uint64_t spare) {
        std::vector<std::pair<Clock::time_point, std::uint64_t>> idle;
        for (const auto& [id, conn] : conns)
            if (!conn.active && !conn.evicted && id != spare) idle.emplace_back(conn.idleSince, id);
        count = std::min(count, idle.size());
        std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end());
        for (std::size_t i = 0; i < count; ++i) {
            Conn& conn = conns.at(idle[i].second);
            conn.evicted = true;
            ::shutdown(conn.fd, SHUT_RDWR);
        }
        return count;
    }
};

namespace {

enum class ReadResult { Header, Closed, TimedOut, BadRequest, TooLarge, BadVersion };

// False when the deadline passed with nothing to read; true when data, the end of input or
// an error waits (recv then tells which).
bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        return ready != 0;
    }
}

// A recv that gives up at the deadline: -1 with ETIMEDOUT.
ssize_t recvBy(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
    for (;;) {
        if (!waitReadable(fd, deadline)) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

struct HeaderWait {
    Clock::time_point firstByteBy;           // until the request's first byte
    std::optional<Clock::time_point> endBy;  // until the header's end, once known
    std::chrono::milliseconds headerTimeout;
};

ReadResult readHeader(int fd, std::string& pending, http::request_parser<http::buffer_body>& parser, HeaderWait wait) {
    char chunk[65536];
    for (;;) {
        if (!pending.empty()) {
            if (!wait.endBy) wait.endBy = Clock::now() + wait.headerTimeout;
            boost::system::error_code ec;
            std::size_t used = 0;
            try {
                used = parser.put(boost::asio::buffer(pending), ec);
            } catch (const std::length_error&) {
                // The parser stores a field's name and value in at most 64 KiB each and throws
                // for a longer one, well inside the header limit; left alone, that would end
                // the whole process.
                return ReadResult::TooLarge;
            }
            pending.erase(0, used);
            if (parser.is_header_done()) {
                unsigned version = parser.get().version();
                return version / 10 == 1 ? ReadResult::Header : ReadResult::BadVersion;
            }
            if (ec == http::error::header_limit) return ReadResult::TooLarge;
            if (ec && ec != http::error::need_more) return ReadResult::BadRequest;
            if (pending.size() > kHeaderLimit) return ReadResult::TooLarge;
        }
        ssize_t n = recvBy(fd, chunk, sizeof chunk, wait.endBy.value_or(wait.firstByteBy));
        if (n < 0 && errno == ETIMEDOUT) return ReadResult::TimedOut;
        if (n <= 0) return ReadResult::Closed;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

bool discardBody(int fd, std::string& pending, std::uint64_t length, Clock::time_point deadline) {
    std::size_t fromPending = static_cast<std::size_t>(std::min<std::uint64_t>(length, pending.size()));
    pending.erase(0, fromPending);
    length -= fromPending;
    char chunk[16384];
    while (length > 0) {
        ssize_t n =
            recvBy(fd, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof chunk)), deadline);
        if (n <= 0) return false;
        length -= static_cast<std::uint64_t>(n);
    }
    return true;
}

// Closing with unread input makes the kernel reset the connection, which can destroy the
// answer in flight; so stop writing first and drain briefly (bounded in time and bytes, so a
// trickling client cannot stretch it).
void lingeringClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    char chunk[16384];
    std::size_t total = 0;
    while (total < (1u << 20)) {
        ssize_t n = recvBy(fd, chunk, sizeof chunk, std::min(deadline, Clock::now() + std::chrono::milliseconds(500)));
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
}

// A send (or sendfile) that moves no byte for this long fails with EAGAIN.
void setSendStallLimit(int fd, std::chrono::milliseconds limit) {
    const auto ms = std::max<std::int64_t>(limit.count(), 1);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void serveConnection(std::shared_ptr<HttpServer::Shared> shared, std::uint64_t id, int fd, const Handler& handler) {
    const ServerOptions& options = shared->options;
    setSendStallLimit(fd, options.sendStallTimeout);
    const auto connectedAt = Clock::now();
    bool firstRequest = true;
    std::string pending;
    bool linger = false;
    while (shared->markIdle(id)) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        parser.eager(false);
        HeaderWait wait{Clock::now() + options.idleTimeout, std::nullopt, options.headerTimeout};
        if (firstRequest) {
            // A new connection owes its whole first header within the header limit.
            wait.firstByteBy = connectedAt + options.headerTimeout;
            wait.endBy = wait.firstByteBy;
            firstRequest = false;
        }
        ReadResult read = readHeader(fd, pending, parser, wait);
        if (read == ReadResult::Closed || read == ReadResult::TimedOut) break;
        if (read == ReadResult::TooLarge) {
            writeProtocolError(fd, 431, "431 Request Header Fields Too Large");
            linger = true;
            break;
        }
        if (read == ReadResult::BadVersion) {
            writeProtocolError(fd, 505, "505 HTTP Version Not Supported");
            linger = true;
            break;
        }
        Request request;
        if (read == ReadResult::BadRequest || !parseTarget(parser.get().target(), request)) {
            writeProtocolError(fd, 400, "400 Bad Request");
            linger = true;
            break;
        }
        if (!shared->markActive(id)) break;

        const auto& message = parser.get();
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.version = message.version();
        request.headers = static_cast<const http::fields&>(message);

        bool keepAlive = message.keep_alive();
        const bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
        if (hasBody) {
            const bool expectsContinue = ::strcasecmp(request.header("Expect").c_str(), "100-continue") == 0;
            if (parser.chunked() || expectsContinue || *parser.content_length() > kDiscardLimit) {
                keepAlive = false;
                linger = true;
            } else if (!discardBody(fd, pending, *parser.content_length(), Clock::now() + options.headerTimeout)) {
                break;
            }
        }

        Response response;
        try {
            handler(request, response);
        } catch (...) {
            response = Response{};
            writePlainError(response, 500, "Internal Server Error");
            keepAlive = false;
        }
        if (shared->stopping()) keepAlive = false;
        if (!writeResponse(fd, &request, response, keepAlive, request.version)) break;
        if (!keepAlive) break;
    }
    if (linger) lingeringClose(fd);
    shared->finish(id, fd);
}

void connectionThread(std::shared_ptr<HttpServer::Shared> shared, std::uint64_t id, int fd, Handler handler) {
    // sendfile raises SIGPIPE when the peer has gone; keep it pending on this thread only
    // (it is dropped when the thread ends) and see the EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    serveConnection(std::move(shared), id, fd, handler);
}

bool temporaryAcceptError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN;
}

// Descriptors kept free for the requests themselves when connections crowd the open-files
// limit.
constexpr std::size_t kDescriptorReserve = 64;

std::size_t connectionCapFromLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return limit.rlim_cur > 2 * kDescriptorReserve ? static_cast<std::size_t>(limit.rlim_cur) - kDescriptorReserve
                                                   : static_cast<std::size_t>(limit.rlim_cur) / 2;
}

// Out of descriptors: close the connections idle the longest and give their threads a
// moment to let go. False when there was none to close.
bool makeRoomAfterAcceptFailure(HttpServer::Shared& shared) {
    constexpr std::size_t kBatch = 8;  // a request needs a few descriptors of its own besides its socket
    std::unique_lock lock(shared.mu);
    const std::size_t before = shared.conns.size();
    if (shared.evictOldestIdleLocked(kBatch, std::numeric_limits<std::uint64_t>::max()) == 0) return false;
    shared.changed.wait_for(lock, std::chrono::milliseconds(200),
                            [&] { return shared.shuttingDown || shared.conns.size() < before; });
    return true;
}

void acceptLoop(std::shared_ptr<HttpServer::Shared> shared, Handler handler,
                std::function<void(const Error&)> onServeError) {
    auto delay = std::chrono::milliseconds(0);
    for (;;) {
        int fd = ::accept4(shared->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (shared->stopping()) break;
            if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            if ((err == EMFILE || err == ENFILE) && makeRoomAfterAcceptFailure(*shared)) {
                delay = std::chrono::milliseconds(0);
                continue;
            }
            if (temporaryAcceptError(err)) {
                // Out of descriptors or memory with nothing idle to close: back off and retry
                // rather than give up serving.
                delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(delay * 2, std::chrono::milliseconds(1000));
                std::this_thread::sleep_for(delay);
                continue;
            }
            if (onServeError) onServeError(Error::wrap("accept: ", Error::fromErrno(err)));
            break;
        }
        delay = std::chrono::milliseconds(0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        // A peer gone without a word (a tablet asleep, Wi-Fi lost) is probed after this idle
        // time and at this interval, so its connection thread is given back.
        static constexpr int kTcpKeepAliveSeconds = 15;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kTcpKeepAliveSeconds, sizeof kTcpKeepAliveSeconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kTcpKeepAliveSeconds, sizeof kTcpKeepAliveSeconds);
        // Headers and bodies are already joined with MSG_MORE, so Nagle's wait for an ACK only
        // delays the last short segment of an answer.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::uint64_t id;
        {
            std::lock_guard lock(shared->mu);
            if (shared->shuttingDown) {
                ::close(fd);
                break;
            }
            id = shared->nextId++;
            shared->conns.emplace(id, HttpServer::Shared::Conn{fd, false});
            if (shared->conns.size() > shared->connectionCap)
                shared->evictOldestIdleLocked(shared->conns.size() - shared->connectionCap, id);
        }
        try {
            std::thread(connectionThread, shared, id, fd, handler).detach();
        } catch (...) {
            shared->finish(id, fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    {
        std::lock_guard lock(shared->mu);
        ::close(shared->listenFd);
        shared->listenFd = -1;
        shared->acceptEnded = true;
    }
    shared->changed.notify_all();
}

std::string listenAddress(std::int64_t port) { return "0.0.0.0:" + std::to_string(port); }

Error listenError(std::int64_t port, std::string_view step, int err) {
    return pathError("listen tcp", listenAddress(port) + ": " + std::string(step), err);
}

}  // namespace

HttpServer::HttpServer(int listenFd, int port, ServerOptions options)
    : shared_(std::make_shared<Shared>(options)), port_(port) {
    shared_->listenFd = listenFd;
}

HttpServer::~HttpServer() { (void)shutdown(std::chrono::milliseconds(0)); }

Result<std::shared_ptr<HttpServer>> HttpServer::listen(std::int64_t port, ServerOptions options) {
    if (port < 0 || port > 65535) return fail("listen tcp " + listenAddress(port) + ": invalid port");
    const auto port16 = htons(static_cast<std::uint16_t>(port));
    int on = 1;
    int off = 0;
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = port16;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return fail(listenError(port, "bind", errno));
    } else {
        // No IPv6 on this machine: plain IPv4.
        fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return fail(listenError(port, "socket", errno));
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = port16;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return fail(listenError(port, "bind", errno));
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail(listenError(port, "listen", errno));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    int actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return std::shared_ptr<HttpServer>(new HttpServer(fd.release(), actual, options));
}

void HttpServer::serveInBackground(Handler handler, std::function<void(const Error&)> onServeError) {
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->serving || shared_->shuttingDown) return;
        shared_->serving = true;
        shared_->connectionCap = connectionCapFromLimit();
    }
    std::thread(acceptLoop, shared_, std::move(handler), std::move(onServeError)).detach();
}

Result<void> HttpServer::shutdown(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mu);
    if (shared_->shuttingDown) return ok();
    shared_->shuttingDown = true;
    if (shared_->serving) {
        ::shutdown(shared_->listenFd, SHUT_RDWR);  // wakes the blocked accept
    } else {
        ::close(shared_->listenFd);
        shared_->listenFd = -1;
        shared_->acceptEnded = true;
    }
    for (const auto& [id, conn] : shared_->conns)
        if (!conn.active) ::shutdown(conn.fd, SHUT_RDWR);
    const bool drained =
        shared_->changed.wait_for(lock, limit, [&] { return shared_->acceptEnded && shared_->conns.empty(); });
    if (drained) return ok();
    return fail(fmt::format("{} connection(s) still busy after {} ms; left to finish on their own",
                            shared_->conns.size(), limit.count()));
}

std::size_t HttpServer::openConnections() const {
    std::lock_guard lock(shared_->mu);
    return shared_->conns.size();
}

void serveStream(int fd, const Handler& handler, const ServerOptions& options) {
    auto shared = std::make_shared<HttpServer::Shared>(options);
    shared->conns.emplace(0, HttpServer::Shared::Conn{fd, false});
    serveConnection(shared, 0, fd, handler);
}

}  // namespace vidmora::server
