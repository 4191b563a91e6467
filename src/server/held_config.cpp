#include "server/held_config.h"

#include "base/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

namespace vidmora::server {

namespace {

std::atomic<std::shared_ptr<const std::string>>& folderOverride() {
    static auto* value = new std::atomic<std::shared_ptr<const std::string>>();
    return *value;
}

// What tells one version of the settings file from another without reading it. A save
// renames a new file in (another inode); an edit in place changes the times.
struct FileStamp {
    int error = 0;  // stat's errno; 0 when the file was found
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

FileStamp stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileStamp{.error = errno};
    return FileStamp{.device = st.st_dev,
                     .inode = st.st_ino,
                     .size = st.st_size,
                     .modifiedNs = nanoseconds(st.st_mtim),
                     .changedNs = nanoseconds(st.st_ctim)};
}

// File times advance in clock ticks on kernels before 6.6, and a freed inode number comes
// back at once: a file saved twice within a tick can show the same stamp with other contents. A version whose
// times are this far behind the moment it was looked at cannot be confused with a later one.
constexpr std::int64_t kSettleNs = 2'000'000'000;

struct Held {
    std::string path;  // "" when it could not be found out
    FileStamp stamp;
    Config config;
    std::string problem;  // the log line this version got, if any
    bool settled = true;  // false: read again at the next call
};

struct HeldSlot {
    std::atomic<std::shared_ptr<const Held>> held;
    std::mutex reading;  // one reader of the file at a time; lookups never wait for it
};

HeldSlot& slot() {
    // Never destroyed: connection threads may still ask while the process exits.
    static auto* s = new HeldSlot;
    return *s;
}

bool sameVersion(const Held& held, const std::string& path, const FileStamp& stamp) {
    return held.settled && held.path == path && held.stamp == stamp;
}

// Replaces what is held, logging a problem unless it was already logged for this version.
std::shared_ptr<const Held> hold(HeldSlot& s, const std::shared_ptr<const Held>& before, Held fresh) {
    const bool logged =
        before && before->path == fresh.path && before->stamp == fresh.stamp && before->problem == fresh.problem;
    if (!fresh.problem.empty() && !logged) logLine(fresh.problem);
    auto held = std::make_shared<const Held>(std::move(fresh));
    s.held.store(held);
    return held;
}

std::shared_ptr<const Held> heldSettings() {
    HeldSlot& s = slot();
    auto path = configFilePath();
    if (!path) {
        std::string problem = "[server] config path: " + path.error().message();
        if (auto held = s.held.load(); held && held->path.empty() && held->problem == problem) return held;
        std::lock_guard lock(s.reading);
        return hold(s, s.held.load(), Held{.problem = std::move(problem)});
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const FileStamp stamp = stampOf(*path);
    if (auto held = s.held.load(); held && sameVersion(*held, *path, stamp)) return held;

    std::lock_guard lock(s.reading);
    auto before = s.held.load();
    // Another request may have read this version while we waited.
    if (before && sameVersion(*before, *path, stamp)) return before;
    ConfigRead read = readConfigFile(*path);
    const std::int64_t newest = std::max(stamp.modifiedNs, stamp.changedNs);
    return hold(s, before,
                Held{.path = *path,
                     .stamp = stamp,
                     .config = std::move(read.config),
                     .problem = std::move(read.problem),
                     .settled = stamp.error != 0 || nanoseconds(now) - newest > kSettleNs});
}

}  // namespace

void overrideMediaFolder(std::optional<std::string> folder) {
    folderOverride().store(folder ? std::make_shared<const std::string>(std::move(*folder)) : nullptr);
}

Config currentConfig() {
    Config config = heldSettings()->config;
    if (auto folder = folderOverride().load()) config.MediaFolder = *folder;
    return config;
}

}  // namespace vidmora::server
