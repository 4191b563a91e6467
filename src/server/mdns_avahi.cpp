// Avahi backend: each registration owns a threaded poll, a client and one entry group. The
// client is always created with AVAHI_CLIENT_NO_FAIL, so a daemon that is not running yet (a
// machine still booting) leaves it waiting rather than failed; the service is added once the
// client runs. The library gives up on a client whose daemon went away, and cannot even wait
// without a system bus: both cases make a new client, on a timer while the bus is missing.
#include "server/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <ranges>

namespace vidmora::server {

namespace {

// How often a registration without a reachable system bus tries again.
constexpr unsigned kBusRetrySeconds = 2;
// At most this many names are tried, ours and then its alternatives ("Name #2", ...), while
// the daemon already publishes each for another client: past a few, the name is not the cause.
constexpr int kMaxNameCollisions = 16;

class AvahiRegistration final : public Registration {
public:
    AvahiRegistration(ServiceSpec spec, RegistrationListener listener)
        : spec_(std::move(spec)), listener_(std::move(listener)), name_(spec_.instance) {}

    ~AvahiRegistration() override {
        if (poll_) avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_);     // frees the group: the daemon withdraws the records
        if (poll_) avahi_threaded_poll_free(poll_);  // and the retry timer with it
    }

    Result<void> start() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return fail("cannot create the Avahi event loop");
        connect();  // the poll thread is not running yet, so no lock is needed
        if (avahi_threaded_poll_start(poll_) < 0) return fail("cannot start the Avahi event loop");
        return ok();
    }

private:
    const AvahiPoll* api() const { return avahi_threaded_poll_get(poll_); }

    void report(RegistrationEvent::Kind kind, std::string detail) {
        if (listener_) listener_({kind, std::move(detail)});
    }

    // Reports a wait once, not at every retry; a different reason is reported again.
    void waiting(int error) {
        if (waitingFor_ == error) return;
        waitingFor_ = error;
        report(RegistrationEvent::Kind::Waiting, avahi_strerror(error));
    }

    void connect() {
        int error = 0;
        client_ = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &clientChanged, this, &error);
        if (!client_) {
            waiting(error);
            retryIn(kBusRetrySeconds);
        }
    }

    void retryIn(unsigned seconds) {
        timeval when{};
        avahi_elapse_time(&when, seconds * 1000, 0);
        if (retry_)
            api()->timeout_update(retry_, &when);
        else
            retry_ = api()->timeout_new(api(), &when, &retryNow, this);
    }

    // On the poll thread, outside any client callback, so the old client may be freed here.
    static void retryNow(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<AvahiRegistration*>(userdata);
        self->api()->timeout_update(timeout, nullptr);
        if (self->client_) avahi_client_free(self->client_);
        self->client_ = nullptr;
        self->group_ = nullptr;
        self->connect();
    }

    // Runs during avahi_client_new (client_ not yet set) and later on the poll thread.
    static void clientChanged(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<AvahiRegistration*>(userdata);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self->waitingFor_ = 0;
                self->addService(client);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is being (re)established; the service goes back in once running.
                if (self->group_) avahi_entry_group_reset(self->group_);
                break;
            case AVAHI_CLIENT_FAILURE: {
                // The library does not recover a failed client: make a new one, at once when the
                // daemon merely went away (the new one waits for it).
                const int error = avahi_client_errno(client);
                if (error != AVAHI_ERR_DISCONNECTED)
                    self->report(RegistrationEvent::Kind::Failed, avahi_strerror(error));
                self->retryIn(error == AVAHI_ERR_DISCONNECTED ? 0 : kBusRetrySeconds);
                break;
            }
            case AVAHI_CLIENT_CONNECTING:
                self->waiting(AVAHI_ERR_NO_DAEMON);
                break;
        }
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<AvahiRegistration*>(userdata);
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->report(RegistrationEvent::Kind::Published, self->name_);
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host announces the same instance: take the next alternative name.
                self->nextName();
                avahi_entry_group_reset(group);
                self->addService(avahi_entry_group_get_client(group));
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->report(RegistrationEvent::Kind::Failed,
                             avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    void nextName() {
        char* next = avahi_alternative_service_name(name_.c_str());
        name_ = next;
        avahi_free(next);
    }

    void addService(AvahiClient* client) {
        if (!group_) {
            group_ = avahi_entry_group_new(client, &groupChanged, this);
            if (!group_) {
                report(RegistrationEvent::Kind::Failed, avahi_strerror(avahi_client_errno(client)));
                return;
            }
        }
        if (!avahi_entry_group_is_empty(group_)) return;
        AvahiStringList* txt = nullptr;
        for (const auto& entry : std::views::reverse(spec_.txt)) txt = avahi_string_list_add(txt, entry.c_str());
        int rc = AVAHI_ERR_COLLISION;
        // A name this daemon already publishes for another client collides at once.
        for (int attempt = 0; rc == AVAHI_ERR_COLLISION && attempt < kMaxNameCollisions; ++attempt) {
            rc = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                      name_.c_str(), spec_.type.c_str(), spec_.domain.c_str(), nullptr,
                                                      static_cast<uint16_t>(spec_.port), txt);
            if (rc == AVAHI_ERR_COLLISION) nextName();
        }
        avahi_string_list_free(txt);
        if (rc >= 0) rc = avahi_entry_group_commit(group_);
        if (rc < 0) report(RegistrationEvent::Kind::Failed, avahi_strerror(rc));
    }

    ServiceSpec spec_;
    RegistrationListener listener_;
    std::string name_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    AvahiTimeout* retry_ = nullptr;
    int waitingFor_ = 0;  // the Avahi error a wait was reported for; 0 while not waiting
};

}  // namespace

Result<std::unique_ptr<Registration>> avahiRegister(const ServiceSpec& spec, RegistrationListener listener) {
    auto registration = std::make_unique<AvahiRegistration>(spec, std::move(listener));
    if (auto started = registration->start(); !started) return fail(started.error());
    return std::unique_ptr<Registration>(std::move(registration));
}

}  // namespace vidmora::server
