/*
 * Puts a local time stamp before each message and writes the line while holding one mutex, so
 * threads of this process take turns. The target descriptor and the debug switch are atomics that
 * can be changed while other threads log. The switch is filled from the environment on first use.
 */
#include "base/log.h"

#include "base/file_io.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace vidmora {
namespace {
std::mutex logMutex;
std::atomic<int> logFd{STDERR_FILENO};
// -1: not yet read from the environment.
std::atomic<int> debugOn{-1};

}  // namespace

bool debugLogEnabled() {
    int on = debugOn.load(std::memory_order_relaxed);
    if (on < 0) {
        const char* env = std::getenv("VIDMORA_DEBUG");
        on = env && *env && std::string_view(env) != "0" ? 1 : 0;
        // The exchange succeeds only while the value is still -1. If another thread or setDebugLog
        // stored one in between, that value wins over the environment.
        int unknown = -1;
        if (!debugOn.compare_exchange_strong(unknown, on)) on = unknown;
    }
    return on == 1;
}

void setDebugLog(bool on) { debugOn.store(on ? 1 : 0); }

std::string logTimestamp(long long unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(buf, n);
}

void logLine(std::string_view message) {
    auto now = std::chrono::system_clock::now();
    std::string line = logTimestamp(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard lock(logMutex);
    (void)writeAll(logFd.load(), line);  // nowhere left to report a failing log
}

void setLogFileDescriptor(int fd) { logFd.store(fd); }

}  // namespace vidmora
