/*
 * Runs the media server's life from opening the port to shutdown, and sends each request to its
 * handler. A start first stops what was running, then opens the listener, publishes its address,
 * announces the port and hands the CORS-wrapped router to the HTTP server. One mutex is held
 * across a whole start or stop, while a second, held briefly, guards the address, error and
 * listener, so status can be read during a slow shutdown. Where both are needed, the lifecycle
 * mutex is taken first. The free functions at the end forward to one process-wide instance.
 */
#include "server/server.h"

#include "base/fd_limit.h"
#include "base/log.h"
#include "server/api.h"
#include "server/mdns.h"
#include "server/player.h"
#include "server/segment_endpoints.h"
#include "server/stream_endpoints.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vidmora::server {

namespace {

// A start can wait this long too, because it shuts the old server down first.
constexpr auto kShutdownLimit = std::chrono::seconds(5);

}  // namespace

// Failing to raise the limit is logged and not passed on, so the caller goes on to serve with the
// limit it has.
void raiseOpenFileLimitForServing() {
    auto limit = raiseOpenFileLimit();
    if (!limit) {
        logf("[server] open files limit: {}", limit.error().message());
        return;
    }
    if (limit->soft < kLowOpenFileLimit)
        logf(
            "[server] open files limited to {} (hard limit {}); idle connections are closed to make room when they run "
            "short",
            limit->soft, limit->hard);
}

std::string portStr(std::int64_t port) { return std::to_string(port); }

std::string getLocalIP() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "localhost";
    std::string found;
    for (ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr that must not
        // be read.
        if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
        unsigned char v4[4];
        if (it->ifa_addr->sa_family == AF_INET) {
            std::memcpy(v4, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            const auto& a6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
            if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
            std::memcpy(v4, a6.s6_addr + 12, 4);
        } else {
            continue;
        }
        if (v4[0] == 127) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, v4, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found.empty() ? "localhost" : found;
}

// The headers are set before the handler runs, so its error answers carry them as well.
Handler corsMiddleware(Handler next) {
    return [next = std::move(next)](const Request& request, Response& response) {
        response.set("Access-Control-Allow-Origin", "*");
        response.set("Access-Control-Allow-Methods", "GET, OPTIONS");
        response.set("Access-Control-Allow-Headers", "Range");
        if (request.method == "OPTIONS") {
            response.status = 204;
            return;
        }
        next(request, response);
    };
}

void route(const Request& request, Response& response) {
    if (request.path == "/api/files") return handleFiles(request, response);
    if (request.path == "/api/video") return handleVideo(request, response);
    if (request.path == "/api/vtt") return handleVTT(request, response);
    if (request.path == "/api/poster") return handlePoster(request, response);
    if (request.path == "/api/media") return handleMedia(request, response);
    if (request.path == "/api/hls/master.m3u8") return handleMasterPlaylist(request, response);
    if (request.path == "/api/hls/media.m3u8") return handleMediaPlaylist(request, response);
    if (request.path == "/api/hls/init.mp4") return handleInitSection(request, response);
    if (request.path == "/api/hls/segment.m4s") return handleSegment(request, response);
    if (request.path == "/api/subtitles") return handleSubtitles(request, response);
    // Tried after the API paths, so those win; a false return means the player has nothing here
    // and the 404s below apply.
    if (servePlayer(playerAssets(), request, response)) return;
    if (request.path == "/") {
        response.status = 404;
        response.set("Content-Type", "text/plain; charset=utf-8");
        response.body = "404 page not found\n";
        return;
    }
    writePlainError(response, 404, "404 page not found");
}

Server::Server(ServerOptions options) : options_(options) {}

Server::~Server() { stop(); }

void Server::start(std::int64_t port) {
    std::lock_guard lifecycle(lifecycle_);
    // Not stop(): that would lock lifecycle_ again, which this thread already holds.
    stopLocked();
    {
        std::unique_lock lock(stateMu_);
        url_.clear();
        error_.clear();
    }

    const std::string address = "0.0.0.0:" + portStr(port);
    auto listened = HttpServer::listen(port, options_);
    if (!listened) {
        {
            std::unique_lock lock(stateMu_);
            error_ = "Port in use: " + listened.error().message();
        }
        logf("[server] failed to listen on {}: {}", address, listened.error().message());
        return;
    }
    std::shared_ptr<HttpServer> server = *listened;
    // Asked of the listener, since a requested port of 0 says nothing about the one the system
    // chose.
    const int actualPort = server->port();
    const std::string url = "http://" + getLocalIP() + ":" + portStr(actualPort);
    {
        // Address and listener change under one lock, so status() and listeningPort() switch over
        // together.
        std::unique_lock lock(stateMu_);
        url_ = url;
        http_ = server;
    }
    logf("[server] running at {}", url);
    mdnsStart(actualPort);
    server->serveInBackground(corsMiddleware(route),
                              [](const Error& e) { logf("[server] serve error: {}", e.message()); });
}

void Server::stop() {
    std::lock_guard lifecycle(lifecycle_);
    stopLocked();
}

// The caller holds lifecycle_. The listener is moved out under stateMu_ but shut down after its
// release, so readers see "stopped" at once instead of waiting. error_ stays, so a failed start's
// message outlives a later stop.
void Server::stopLocked() {
    std::shared_ptr<HttpServer> server;
    {
        std::unique_lock lock(stateMu_);
        server = std::move(http_);
        http_.reset();
        url_.clear();
    }
    // No listener also means no announcement to withdraw, as start announces only after listening
    // succeeds.
    if (!server) return;
    if (auto down = server->shutdown(kShutdownLimit); !down) logf("[server] shutdown: {}", down.error().message());
    mdnsStop();
}

ServerStatus Server::status() const {
    std::shared_lock lock(stateMu_);
    return {url_, error_};
}

int Server::listeningPort() const {
    std::shared_lock lock(stateMu_);
    return http_ ? http_->port() : 0;
}

// As the destructor never runs for this instance, a graceful end needs an explicit Stop().
Server& processServer() {
    // Never destroyed: serving threads may still run while the process exits.
    static auto* server = new Server;
    return *server;
}

void Start(std::int64_t port) { processServer().start(port); }
void Stop() { processServer().stop(); }
ServerStatus Status() { return processServer().status(); }
int ListeningPort() { return processServer().listeningPort(); }

}  // namespace vidmora::server
