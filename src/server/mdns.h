#pragma once
// The DNS-SD announcement of the HTTP service. A registrar (Avahi here; a dns_sd backend can
// take its place) does the network work; this layer keeps at most one registration and
// writes the log lines.
#include "base/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vidmora::server {

inline constexpr const char* kServiceInstance = "brenvik-mac";
inline constexpr const char* kServiceType = "_http._tcp";
inline constexpr const char* kServiceDomain = "local.";
inline constexpr const char* kServicePath = "/api/files";

struct ServiceSpec {
    std::string instance;
    std::string type;
    std::string domain;
    int port = 0;
    std::vector<std::string> txt;
};

// A live registration; destroying it withdraws the service (goodbye packets) and frees the
// registrar's resources for it.
class Registration {
public:
    virtual ~Registration() = default;
};

// What a registration reports as it goes, on the registrar's own thread (or within the
// registrar call itself).
struct RegistrationEvent {
    enum class Kind {
        Published,  // detail: the instance name really published, after any rename on a collision
        Waiting,    // detail: why it cannot be published yet (no daemon); it keeps trying
        Failed,     // detail: the registrar's error text; it tries again when the daemon lets it
    };
    Kind kind;
    std::string detail;
};
using RegistrationListener = std::function<void(const RegistrationEvent&)>;

// Fails only when nothing can be set up at all; a registration that has to wait for its
// daemon is returned and reports through the listener.
using Registrar = std::function<Result<std::unique_ptr<Registration>>(const ServiceSpec&, RegistrationListener)>;

// The Avahi client library, through the system's avahi-daemon on the D-Bus system bus. It
// waits for a daemon (or a bus) that is not there yet, comes back after a daemon restart, and
// takes Avahi's alternative name when the name is taken on the network.
Result<std::unique_ptr<Registration>> avahiRegister(const ServiceSpec& spec, RegistrationListener listener);

// Replaces the registrar (tests); the default is avahiRegister.
void setRegistrar(Registrar registrar);

// Replaces any active registration with one for the port; failures are logged, not returned.
// "mDNS advertised as ..." is logged each time the service is really published, with the name
// it got; a registration waiting for its daemon logs why, once per wait.
void mdnsStart(std::int64_t port);
// Withdraws the active registration, if any; "mDNS stopped" is logged when it had been
// published.
void mdnsStop();

// Where the announcement stands, for people: the name really published (after any rename),
// or why it is not published. Both are empty while nothing is announced or it is on its way.
struct AnnounceState {
    std::string publishedAs;
    std::string error;
};
AnnounceState mdnsAnnounceState();

}  // namespace vidmora::server
