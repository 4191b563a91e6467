#include "base/log.h"

#include "base/file_io.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace vidmora {
namespace {
std::mutex logMutex;
std::atomic<int> logFd{STDERR_FILENO};

}  // namespace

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
