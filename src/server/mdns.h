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

using Registrar = std::function<Result<std::unique_ptr<Registration>>(const ServiceSpec&)>;

// The Avahi client library, through the system's avahi-daemon on the D-Bus system bus.
Result<std::unique_ptr<Registration>> avahiRegister(const ServiceSpec& spec);

// Replaces the registrar (tests); the default is avahiRegister.
void setRegistrar(Registrar registrar);

// Replaces any active registration with one for the port; failures are logged, not returned.
void mdnsStart(std::int64_t port);
// Withdraws the active registration, if any.
void mdnsStop();

}  // namespace vidmora::server
