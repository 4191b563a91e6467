#include "server/mdns.h"

#include "base/log.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vidmora::server {

namespace {

struct MdnsState {
    std::mutex mu;  // mdnsMu: guards the handle; never taken under the server state lock
    std::unique_ptr<Registration> active;
    std::shared_ptr<std::atomic<bool>> published;  // the active registration was announced
    Registrar registrar = avahiRegister;
};

// Never destroyed: the registration may outlive static destruction at process exit.
MdnsState& mdnsState() {
    static auto* state = new MdnsState;
    return *state;
}

// The announcement's state as people are told it. A lock of its own, since the registrar's
// thread writes it and must not take mdnsMu; the generation keeps a registration that has
// been replaced from writing over its successor's state.
struct AnnounceRecord {
    std::mutex mu;
    std::uint64_t generation = 0;
    AnnounceState state;
};

AnnounceRecord& announceRecord() {
    static auto* record = new AnnounceRecord;
    return *record;
}

// Starts a new generation with nothing announced; returns the generation.
std::uint64_t resetAnnounceState() {
    AnnounceRecord& record = announceRecord();
    std::lock_guard lock(record.mu);
    record.state = {};
    return ++record.generation;
}

void setAnnounceState(std::uint64_t generation, AnnounceState state) {
    AnnounceRecord& record = announceRecord();
    std::lock_guard lock(record.mu);
    if (record.generation == generation) record.state = std::move(state);
}

// Runs on the registrar's thread: it must not take mdnsMu, which mdnsStop holds while it
// waits for that thread to end.
RegistrationListener logEvents(std::shared_ptr<std::atomic<bool>> published, std::uint64_t generation) {
    return [published = std::move(published), generation](const RegistrationEvent& event) {
        switch (event.kind) {
            case RegistrationEvent::Kind::Published:
                *published = true;
                setAnnounceState(generation, {.publishedAs = event.detail});
                logf("[server] mDNS advertised as {}.{}.{} (path={})", event.detail, kServiceType, kServiceDomain,
                     kServicePath);
                break;
            case RegistrationEvent::Kind::Waiting:
            case RegistrationEvent::Kind::Failed:
                setAnnounceState(generation, {.error = event.detail});
                logf("[server] mDNS registration failed: {}", event.detail);
                break;
        }
    };
}

}  // namespace

void setRegistrar(Registrar registrar) {
    std::lock_guard lock(mdnsState().mu);
    mdnsState().registrar = registrar ? std::move(registrar) : Registrar(avahiRegister);
}

void mdnsStart(std::int64_t port) {
    MdnsState& state = mdnsState();
    std::optional<Error> failure;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.mu);
        state.active.reset();
        state.published.reset();
        generation = resetAnnounceState();
        if (port <= 0 || port > 65535) {
            failure = Error("invalid port " + std::to_string(port));
        } else {
            ServiceSpec spec{kServiceInstance,
                             kServiceType,
                             kServiceDomain,
                             static_cast<int>(port),
                             {std::string("path=") + kServicePath}};
            auto published = std::make_shared<std::atomic<bool>>(false);
            auto registered = state.registrar(spec, logEvents(published, generation));
            if (registered) {
                state.active = std::move(*registered);
                state.published = std::move(published);
            } else {
                failure = registered.error();
            }
        }
    }
    if (failure) {
        setAnnounceState(generation, {.error = failure->message()});
        logf("[server] mDNS registration failed: {}", failure->message());
    }
}

void mdnsStop() {
    MdnsState& state = mdnsState();
    std::lock_guard lock(state.mu);
    resetAnnounceState();
    if (!state.active) return;
    state.active.reset();  // the registrar's thread has ended when this returns
    const bool wasPublished = state.published && *state.published;
    state.published.reset();
    if (wasPublished) logLine("[server] mDNS stopped");
}

AnnounceState mdnsAnnounceState() {
    AnnounceRecord& record = announceRecord();
    std::lock_guard lock(record.mu);
    return record.state;
}

}  // namespace vidmora::server
