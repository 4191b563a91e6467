// Avahi backend: each registration owns a threaded poll, a client and one entry group. The
// client is created without AVAHI_CLIENT_NO_FAIL so that a missing daemon fails at once with
// the library's error text; if the daemon goes away later, the client is recreated with
// NO_FAIL and the service is added again once the daemon is back.
#include "server/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

namespace vidmora::server {

namespace {

class AvahiRegistration final : public Registration {
public:
    explicit AvahiRegistration(ServiceSpec spec) : spec_(std::move(spec)), name_(spec_.instance) {}

    ~AvahiRegistration() override {
        if (poll_) avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_);  // frees the group: the daemon withdraws the records
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    Result<void> start() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return fail("cannot create the Avahi event loop");
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &clientChanged, this, &error);
        if (!client_) return fail(avahi_strerror(error));
        if (firstError_ != 0) return fail(avahi_strerror(firstError_));
        if (avahi_threaded_poll_start(poll_) < 0) return fail("cannot start the Avahi event loop");
        return ok();
    }

private:
    // Runs during avahi_client_new (client_ not yet set) and later on the poll thread.
    static void clientChanged(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<AvahiRegistration*>(userdata);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->addService(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being (re)established; the service goes back in once running.
            if (self->group_) avahi_entry_group_reset(self->group_);
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED && self->client_) self->scheduleReconnect();
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<AvahiRegistration*>(userdata);
        if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
        // Another host announces the same instance: take the next alternative name.
        char* next = avahi_alternative_service_name(self->name_.c_str());
        self->name_ = next;
        avahi_free(next);
        avahi_entry_group_reset(group);
        self->addService(avahi_entry_group_get_client(group));
    }

    void addService(AvahiClient* client) {
        if (!group_) {
            group_ = avahi_entry_group_new(client, &groupChanged, this);
            if (!group_) {
                firstError_ = avahi_client_errno(client);
                return;
            }
        }
        if (!avahi_entry_group_is_empty(group_)) return;
        AvahiStringList* txt = nullptr;
        for (auto it = spec_.txt.rbegin(); it != spec_.txt.rend(); ++it) txt = avahi_string_list_add(txt, it->c_str());
        int rc = AVAHI_ERR_COLLISION;
        for (int attempt = 0; rc == AVAHI_ERR_COLLISION && attempt < 16; ++attempt) {
            rc = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                      name_.c_str(), spec_.type.c_str(), spec_.domain.c_str(), nullptr,
                                                      static_cast<uint16_t>(spec_.port), txt);
            if (rc == AVAHI_ERR_COLLISION) {
                char* next = avahi_alternative_service_name(name_.c_str());
                name_ = next;
                avahi_free(next);
            }
        }
        avahi_string_list_free(txt);
        if (rc >= 0) rc = avahi_entry_group_commit(group_);
        if (rc < 0 && firstError_ == 0) firstError_ = rc;
    }

    void scheduleReconnect() {
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        timeval when{};
        avahi_elapse_time(&when, 0, 0);
        api->timeout_new(api, &when, &reconnect, this);
    }

    // On the poll thread, outside any client callback, so the old client may be freed here.
    static void reconnect(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<AvahiRegistration*>(userdata);
        avahi_threaded_poll_get(self->poll_)->timeout_free(timeout);
        avahi_client_free(self->client_);
        self->client_ = nullptr;
        self->group_ = nullptr;
        int error = 0;
        self->client_ = avahi_client_new(avahi_threaded_poll_get(self->poll_), AVAHI_CLIENT_NO_FAIL, &clientChanged,
                                         self, &error);
    }

    ServiceSpec spec_;
    std::string name_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    int firstError_ = 0;
};

}  // namespace

Result<std::unique_ptr<Registration>> avahiRegister(const ServiceSpec& spec) {
    auto registration = std::make_unique<AvahiRegistration>(spec);
    if (auto started = registration->start(); !started) return fail(started.error());
    return std::unique_ptr<Registration>(std::move(registration));
}

}  // namespace vidmora::server
