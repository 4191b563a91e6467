#pragma once
// What the parts of the HTTP server share, and nothing else includes: the connection
// registry (http_listener.cpp), the wire writer and target parsing (http_message.cpp), and
// the per-connection loop (http_connection.cpp).
#include "server/http.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace vidmora::server {

using Clock = std::chrono::steady_clock;

// Matches the usual server default: room for large headers (a Range with many parts) while
// still bounding what one request can make us hold.
inline constexpr std::uint64_t kHeaderLimit = (1u << 20) + 4096;

// The open connections of one server. Only a connection's own thread closes its descriptor,
// after leaving the table, so a shutdown or an eviction (which only shuts the socket down)
// never touches a number the system has already handed out again.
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
    // False when the connection is to end instead.
    bool markIdle(std::uint64_t id);
    bool markActive(std::uint64_t id);
    bool stopping();
    // Why the server ended the connection ("evicted", "shutdown"), or "" when it did not.
    std::string_view serverEndReason(std::uint64_t id);
    // Leaves the table and closes fd.
    void finish(std::uint64_t id, int fd);
    // Shuts down up to `count` of the connections idle the longest (never `spare`); their
    // threads then see the end of input and close them. Returns how many. Holds mu.
    std::size_t evictOldestIdleLocked(std::size_t count, std::uint64_t spare);
};

// Writes the status line, the headers (Date, Content-Length and Connection set here) and the
// body. False when the peer stopped taking it (errno says why).
bool writeResponse(int fd, const Request* request, Response& response, bool keepAlive, unsigned version);

// A plain-text answer to a request that could not be read, after which the connection closes.
void writeProtocolError(int fd, unsigned status, std::string_view text);

// Splits the request target into its decoded path and raw query. Accepts the origin form,
// the absolute form and "*".
bool parseTarget(std::string_view target, Request& request);

// Serves connection `id` (socket fd, registered in shared) until it ends, then finishes it.
void serveConnection(std::shared_ptr<HttpServer::Shared> shared, std::uint64_t id, int fd, const Handler& handler);

}  // namespace vidmora::server
