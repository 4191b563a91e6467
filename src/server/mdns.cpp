#include "server/mdns.h"

#include "base/log.h"

#include <mutex>

namespace vidmora::server {

namespace {

struct MdnsState {
    std::mutex mu;  // mdnsMu: guards the handle; never taken under the server state lock
    std::unique_ptr<Registration> active;
    Registrar registrar = avahiRegister;
};

// Never destroyed: the registration may outlive static destruction at process exit.
MdnsState& mdnsState() {
    static auto* state = new MdnsState;
    return *state;
}

}  // namespace

void setRegistrar(Registrar registrar) {
    std::lock_guard lock(mdnsState().mu);
    mdnsState().registrar = registrar ? std::move(registrar) : Registrar(avahiRegister);
}

void mdnsStart(std::int64_t port) {
    MdnsState& state = mdnsState();
    Result<std::unique_ptr<Registration>> registered;
    {
        std::lock_guard lock(state.mu);
        state.active.reset();
        if (port <= 0 || port > 65535) {
            registered = fail("invalid port " + std::to_string(port));
        } else {
            ServiceSpec spec{kServiceInstance, kServiceType, kServiceDomain, static_cast<int>(port),
                             {std::string("path=") + kServicePath}};
            registered = state.registrar(spec);
        }
        if (registered) state.active = std::move(*registered);
    }
    if (!registered) {
        logf("[server] mDNS registration failed: {}", registered.error().message());
        return;
    }
    logf("[server] mDNS advertised as {}.{}.{} (path={})", kServiceInstance, kServiceType, kServiceDomain,
         kServicePath);
}

void mdnsStop() {
    MdnsState& state = mdnsState();
    std::lock_guard lock(state.mu);
    if (!state.active) return;
    state.active.reset();
    logLine("[server] mDNS stopped");
}

}  // namespace vidmora::server
