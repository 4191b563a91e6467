#pragma once
// The media server as a whole: one per process. Start opens the listener, records the address,
// announces the service and serves on a thread of its own; Stop shuts down gracefully within
// five seconds and withdraws the announcement; Status reports the address and the last start
// error.
#include "server/http.h"

#include <cstdint>
#include <string>

namespace vidmora::server {

struct ServerStatus {
    std::string url;    // "http://<address>:<port>" while listening, "" otherwise
    std::string error;  // "Port in use: ..." after a failed start, "" otherwise
};

// Stops a running server first. Never fails outward: the outcome shows in Status and the log.
// A port of 0 listens on a port the system chooses, and that port is what the address and the
// announcement carry.
void Start(std::int64_t port);
void Stop();
ServerStatus Status();

// The port actually listened on; 0 when stopped.
int ListeningPort();

std::string portStr(std::int64_t port);
// The first non-loopback IPv4 address of the machine, or "localhost".
std::string getLocalIP();

// CORS headers on every answer; OPTIONS is answered 204 here, whatever the path.
Handler corsMiddleware(Handler next);
// Exact-path dispatch to the three endpoints, then the player page ("/" and "/player/...");
// everything else is 404.
void route(const Request& request, Response& response);

}  // namespace vidmora::server
