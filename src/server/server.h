#pragma once
// The media server as a whole. start opens the listener, records the address, announces the
// service and serves on a thread of its own; stop shuts down gracefully within five seconds
// and withdraws the announcement; status reports the address and the last start error.
#include "server/http.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace vidmora::server {

struct ServerStatus {
    std::string url;    // "http://<address>:<port>" while listening, "" otherwise
    std::string error;  // "Port in use: ..." after a failed start, "" otherwise
    // Another program holds the port (EADDRINUSE). Said apart from the text, which is in the
    // desktop's language.
    bool portHeld = false;
};

// One object owns a run's listener, its connection threads (through the HTTP server) and its
// announcement. A whole start or stop holds one lock, so overlapping calls take turns and
// the status never names a server that a concurrent start has already replaced.
class Server {
public:
    explicit Server(ServerOptions options = {});
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops a running server first. Never fails outward: the outcome shows in status() and
    // the log. A port of 0 listens on a port the system chooses, and that port is what the
    // address and the announcement carry.
    void start(std::int64_t port);
    // Returns within the shutdown limit (five seconds) plus the announcement's withdrawal.
    void stop();
    ServerStatus status() const;
    // The port actually listened on; 0 when stopped.
    int listeningPort() const;

private:
    void stopLocked();

    const ServerOptions options_;
    std::mutex lifecycle_;               // held across a whole start or stop, never by status()
    mutable std::shared_mutex stateMu_;  // short reads and writes of the fields below
    std::shared_ptr<HttpServer> http_;
    std::string url_;
    std::string error_;
    bool portHeld_ = false;
};

// The process's server, used by the application and the stand-alone command.
Server& processServer();

// processServer().start(port) and friends.
void Start(std::int64_t port);
void Stop();
ServerStatus Status();

// The port actually listened on; 0 when stopped.
int ListeningPort();

// For the program's start: raises the soft open-files limit to the hard one, and logs when
// even that stays low (many clients then share few descriptors; idle ones make room).
void raiseOpenFileLimitForServing();

std::string portStr(std::int64_t port);
// The first non-loopback IPv4 address of the machine, or "localhost".
std::string getLocalIP();

// CORS headers on every answer; OPTIONS is answered 204 here, whatever the path.
Handler corsMiddleware(Handler next);
// Exact-path dispatch to the four endpoints, then the player page ("/" and "/player/...");
// everything else is 404.
void route(const Request& request, Response& response);

}  // namespace vidmora::server
