#pragma once
// A small HTTP/1.x server over plain TCP: one thread per connection with blocking I/O, so a
// slow client only ever holds up itself; keep-alive; file bodies go out with sendfile(2).
// A client may hold its thread only so long (see ServerOptions), but a transfer that keeps
// moving is never cut off. Graceful shutdown closes the listener and the idle connections at
// once and waits, up to a limit, for the requests in progress.
#include "base/error.h"
#include "base/unique_fd.h"

#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vidmora::server {

struct Request {
    std::string method;  // exactly as sent; methods are case-sensitive
    std::string target;  // the raw request target
    std::string path;    // the target's path, percent-decoded
    std::string rawQuery;
    unsigned version = 11;  // 10 or 11
    boost::beast::http::fields headers;
    // Who asks: the peer's address ("127.0.0.1", "::1"); "" when not known.
    std::string peer;
    // True once the peer has closed its side or the connection broke: for handlers that
    // wait a while before they answer. Null when not known.
    std::function<bool()> peerGone;

    // The first value of a header, "" when absent.
    std::string header(std::string_view name) const;
    // The first value of a query parameter, decoded as form data; nullopt when absent.
    std::optional<std::string> queryValue(std::string_view key) const;
};

struct FileRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// Beast's fields move without throwing under std::allocator, which the check cannot see.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Response {
    unsigned status = 200;
    boost::beast::http::fields headers;
    // The body: `body` alone, or, when `file` is open, the pieces in `parts` in order
    // (text, or byte ranges copied from the file without passing through user space).
    std::string body;
    std::shared_ptr<UniqueFd> file;
    std::vector<std::variant<std::string, FileRange>> parts;

    void set(std::string_view name, std::string_view value) { headers.set(name, value); }
    // Saturates at the int64 maximum rather than wrap; serveFile never builds a longer body.
    std::int64_t bodyLength() const;
};

using Handler = std::function<void(const Request&, Response&)>;

// How long a client may keep a connection's thread waiting. Each connection costs a thread
// and a descriptor, so silent or stalled clients must give them back; the figures are
// nginx's defaults.
// From the start of a request's header (a connection's opening, or the first byte of a
// later request) to its end.
inline constexpr std::chrono::seconds kHeaderTimeout{60};
// A kept-alive connection with no request in progress.
inline constexpr std::chrono::seconds kIdleTimeout{75};
// A client that accepts no data at all for this long while an answer is being sent.
inline constexpr std::chrono::seconds kSendStallTimeout{60};

struct ServerOptions {
    std::chrono::milliseconds headerTimeout = kHeaderTimeout;
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
    std::chrono::milliseconds sendStallTimeout = kSendStallTimeout;
};

// The plain-text error answer: the message and a line feed, with nosniff.
void writePlainError(Response& response, unsigned status, std::string_view message);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    // Opens a TCP listener on every local address (IPv6 with IPv4 mapped, or IPv4 alone).
    // Ports outside 0..65535 fail ("listen tcp 0.0.0.0:N: invalid port"); 0 lets the system
    // choose, and port() tells which.
    static Result<std::shared_ptr<HttpServer>> listen(std::int64_t port, ServerOptions options = {});

    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const noexcept { return port_; }

    // Accepts and serves on a background thread until shutdown. An accept failure other than
    // the shutdown itself ends serving and goes to onServeError. When descriptors run short
    // (the open-files limit is near, or accept fails for want of one), the connections idle
    // the longest are closed to make room, so a new client is still answered.
    void serveInBackground(Handler handler, std::function<void(const Error&)> onServeError);

    // Stops accepting, closes idle connections, and waits up to `limit` for the requests in
    // progress. Fails when the limit passed first; those requests then finish on their own.
    Result<void> shutdown(std::chrono::milliseconds limit);

    // Connections currently open (for tests).
    std::size_t openConnections() const;

    struct Shared;

private:
    HttpServer(int listenFd, int port, ServerOptions options);
    std::shared_ptr<Shared> shared_;
    int port_;
};

// Serves one connected stream socket on the calling thread until the peer or a time limit
// ends it, then closes the socket; the fuzz target's way into the whole request path.
void serveStream(int fd, const Handler& handler, const ServerOptions& options = {});

}  // namespace vidmora::server
