#include "server/http_internal.h"

#include "base/log.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

// One connection's life: reads with deadlines, the request loop, and the lingering close.

namespace vidmora::server {

namespace http = boost::beast::http;

namespace {

// A small request body is read and dropped to keep the connection; a larger one (or a chunked
// one) closes the connection after the answer instead.
constexpr std::uint64_t kDiscardLimit = std::uint64_t{256} * 1024;

// IdleTimedOut: no request began in time; HeaderTimedOut: one began (or was owed) and did not end.
enum class ReadResult { Header, Closed, IdleTimedOut, HeaderTimedOut, BadRequest, TooLarge, BadVersion };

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
        if (n < 0 && errno == ETIMEDOUT) return wait.endBy ? ReadResult::HeaderTimedOut : ReadResult::IdleTimedOut;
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

// Why a send failed, from its errno.
std::string_view sendFailure(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return "send stalled";
    if (err == EPIPE || err == ECONNRESET) return "peer closed";
    return "send failed";
}

// The peer's address without the IPv4-in-IPv6 prefix of a dual-stack listener.
std::string peerAddress(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    }
    std::string_view s = text;
    if (s.starts_with("::ffff:") && s.find('.') != std::string_view::npos) s.remove_prefix(7);
    return std::string(s);
}

// A closed peer reads as end of file with nothing before it; requests it sent ahead
// (pipelined) do not count as going.
bool peerHasGone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
    char c = 0;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

void serveConnection(std::shared_ptr<HttpServer::Shared> shared, std::uint64_t id, int fd, const Handler& handler) {
    const ServerOptions& options = shared->options;
    setSendStallLimit(fd, options.sendStallTimeout);
    const auto connectedAt = Clock::now();
    bool firstRequest = true;
    std::string pending;
    bool linger = false;
    std::string_view why;  // the connection's end, when this side decided it
    int requests = 0;
    const std::string peer = peerAddress(fd);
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
        if (read == ReadResult::Closed) {
            why = "peer closed";
            break;
        }
        if (read == ReadResult::IdleTimedOut || read == ReadResult::HeaderTimedOut) {
            why = read == ReadResult::IdleTimedOut ? "idle" : "header timeout";
            break;
        }
        if (read == ReadResult::TooLarge) {
            writeProtocolError(fd, 431, "431 Request Header Fields Too Large");
            why = "header too large";
            linger = true;
            break;
        }
        if (read == ReadResult::BadVersion) {
            writeProtocolError(fd, 505, "505 HTTP Version Not Supported");
            why = "HTTP version not supported";
            linger = true;
            break;
        }
        Request request;
        if (read == ReadResult::BadRequest || !parseTarget(parser.get().target(), request)) {
            writeProtocolError(fd, 400, "400 Bad Request");
            why = "bad request";
            linger = true;
            break;
        }
        if (!shared->markActive(id)) break;
        ++requests;

        const auto& message = parser.get();
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.version = message.version();
        request.headers = static_cast<const http::fields&>(message);
        request.peer = peer;
        request.peerGone = [fd] { return peerHasGone(fd); };

        bool keepAlive = message.keep_alive();
        const bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
        if (hasBody) {
            const bool expectsContinue = ::strcasecmp(request.header("Expect").c_str(), "100-continue") == 0;
            if (parser.chunked() || expectsContinue || *parser.content_length() > kDiscardLimit) {
                keepAlive = false;
                linger = true;
            } else if (!discardBody(fd, pending, *parser.content_length(), Clock::now() + options.headerTimeout)) {
                why = "body not sent in time";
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
        if (!writeResponse(fd, &request, response, keepAlive, request.version)) {
            why = sendFailure(errno);
            break;
        }
        if (!keepAlive) {
            why = "not kept alive";
            break;
        }
    }
    // An eviction or a shutdown shows up here as the peer's end of input; say which it was.
    if (auto serverSide = shared->serverEndReason(id); !serverSide.empty()) why = serverSide;
    debugf("[vidmora/http] connection {} ended after {} request(s): {}", id, requests, why);
    if (linger) lingeringClose(fd);
    shared->finish(id, fd);
}

void serveStream(int fd, const Handler& handler, const ServerOptions& options) {
    auto shared = std::make_shared<HttpServer::Shared>(options);
    shared->conns.emplace(0, HttpServer::Shared::Conn{fd, false});
    serveConnection(shared, 0, fd, handler);
}

}  // namespace vidmora::server
