#pragma once
// A process-wide service made on first use from its settings, and replaced whole when the
// settings change: the poster and stream services each keep one. Askers hold a shared_ptr, so a
// replaced service lives until its last asker lets it go.
#include "base/error.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vidmora::server {

template <class Service, class Settings>
class ServiceSlot {
public:
    // The current service, else the one `make(settings)` gives. A failure is not kept, so a
    // folder made usable later is picked up by the next request. `what` names the service in
    // the error when its threads cannot start (make throws std::system_error then).
    template <class Make>
    Result<std::shared_ptr<Service>> get(std::string_view what, Make make) {
        std::lock_guard lock(mu_);
        if (service_) return service_;
        try {
            auto made = make(settings_);
            if (!made) return fail(made.error());
            service_ = std::move(*made);
        } catch (const std::exception& e) {
            return fail(Error(std::string(what) + " runners: " + e.what()));
        }
        return service_;
    }

    // The running service, if any; none is made.
    std::shared_ptr<Service> running() {
        std::lock_guard lock(mu_);
        return service_;
    }

    void use(Settings settings) {
        std::shared_ptr<Service> old;
        {
            std::lock_guard lock(mu_);
            settings_ = std::move(settings);
            old = std::move(service_);
        }
        // The old service's runners are joined here, outside the lock.
    }

private:
    std::mutex mu_;
    Settings settings_;
    std::shared_ptr<Service> service_;
};

}  // namespace vidmora::server
