#pragma once
// A deadline for child processes: fires a stop source once a time limit has passed, so a
// ChildProcess started with its token is killed. For runs of tools that may hang on a
// damaged file.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace vidmora {

// Fires `kill` once the limit has passed, unless the object goes first.
class KillAfter {
public:
    KillAfter(std::stop_source kill, std::chrono::milliseconds limit)
        : kill_(std::move(kill)), watchdog_([this, limit](const std::stop_token& done) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              cv.wait_for(lock, done, limit, [] { return false; });
              if (done.stop_requested()) return;
              fired_ = true;
              kill_.request_stop();
          }) {}
    bool fired() const { return fired_; }

private:
    std::stop_source kill_;
    std::atomic<bool> fired_ = false;
    std::jthread watchdog_;  // last: stopped and joined before the fields it uses go
};

}  // namespace vidmora
