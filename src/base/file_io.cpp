#include "base/file_io.h"

#include "base/quote.h"

#include "base/unique_fd.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

namespace vidmora {

Error pathError(std::string_view op, std::string_view path, int err, ReasonCase reasonCase) {
    std::string reason = std::strerror(err);
    if (reasonCase == ReasonCase::Lower && !reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    std::string message;
    message.append(op).append(" ").append(cutForMessage(path, kQuotedPathLimit)).append(": ").append(reason);
    return Error(std::move(message), Error::fromErrno(err));
}

Result<void> writeAll(int fd, std::string_view data) {
    return writeAllWith(data, [fd](const char* bytes, std::size_t size) { return ::write(fd, bytes, size); });
}

namespace {

Error readError(const std::string& path, std::string_view reason) {
    return Error("read " + path + ": " + std::string(reason));
}

Error tooLarge(const std::string& path, std::size_t maxBytes) {
    return readError(path, "larger than the " + std::to_string(maxBytes) + " bytes allowed");
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Follows a chain of symbolic links to the path that holds (or will hold) the data. A
// dangling link ends at its missing target, which the save then creates, as a plain write
// through the link would.
Result<std::string> finalLinkTarget(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return fail(pathError("lstat", current, errno));
        }
        if (!S_ISLNK(st.st_mode)) return current;
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return fail(pathError("readlink", current, errno));
        if (static_cast<std::size_t>(n) >= target.size()) return fail(pathError("readlink", current, ENAMETOOLONG));
        target.resize(static_cast<std::size_t>(n));
        current = target.starts_with('/') ? target : folderOf(current).append("/").append(target);
    }
    return fail(pathError("open", path, ELOOP));
}

// A fresh, exclusively created file beside the target; the name is unique within the process
// by its counter and across processes by the pid. Its failure names the target: the hidden
// name means nothing to whoever reads the message.
Result<std::pair<UniqueFd, std::string>> createTemporaryBeside(const std::string& target, unsigned mode) {
    static std::atomic<unsigned long> counter{0};
    const std::string folder = folderOf(target);
    const std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    for (int attempt = 0;; ++attempt) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        std::string name =
            fmt::format("{}/.{}.{}-{}-{}.tmp", folder, base, ::getpid(), counter.fetch_add(1), stamp % 1000000);
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd) return std::pair{std::move(fd), std::move(name)};
        if (errno != EEXIST || attempt >= 100) return fail(pathError("write", target, errno));
    }
}

// Reads fd to its end into data (sized to what is expected, or empty); more than maxBytes
// fails as too large.
Result<std::string> readToEnd(int fd, const std::string& path, std::string data, std::size_t maxBytes) {
    // The file may grow while it is read: one byte beyond the limit is enough to tell.
    const std::size_t cap = maxBytes < SIZE_MAX ? maxBytes + 1 : maxBytes;
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) data.resize(std::min(cap, std::max<std::size_t>(used * 2, 4096)));
        ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("read", path, errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > maxBytes) return fail(tooLarge(path, maxBytes));
    }
    data.resize(used);
    return data;
}

// Makes the rename itself durable; a file system that cannot sync folders says EINVAL.
Result<void> syncFolder(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(pathError("open", folder, errno));
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(pathError("sync", folder, errno));
    return ok();
}

}  // namespace

Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(pathError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) return fail(pathError("read", path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(readError(path, "not a regular file"));
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maxBytes) return fail(tooLarge(path, maxBytes));

    return readToEnd(fd.get(), path, std::string(static_cast<std::size_t>(st.st_size), '\0'), maxBytes);
}

Result<std::string> readWholeFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(pathError("open", path, errno));
    return readToEnd(fd.get(), path, std::string(), SIZE_MAX);
}

Result<void> replaceFileAtomically(const std::string& path, std::string_view data, unsigned newFileMode) {
    auto target = finalLinkTarget(path);
    if (!target) return fail(target.error());

    struct stat old {};
    const bool exists = ::stat(target->c_str(), &old) == 0;
    // Renaming over a device or FIFO (a link to /dev/null, say) would replace it for everyone.
    if (exists && S_ISDIR(old.st_mode)) return fail(pathError("replace", *target, EISDIR));
    if (exists && !S_ISREG(old.st_mode)) return fail(Error("replace " + *target + ": not a regular file"));
    auto temp = createTemporaryBeside(*target, newFileMode);
    if (!temp) return fail(temp.error());
    auto& [fd, tempPath] = *temp;

    auto written = [&]() -> Result<void> {
        // Failures name the file being replaced, not the hidden temporary one.
        if (exists && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(pathError("chmod", *target, errno));
        if (auto w = writeAll(fd.get(), data); !w) return fail(pathError("write", *target, w.error().code().value()));
        if (::fsync(fd.get()) != 0) return fail(pathError("write", *target, errno));
        // close reports deferred write errors on some file systems (NFS).
        if (::close(fd.release()) != 0) return fail(pathError("write", *target, errno));
        if (::rename(tempPath.c_str(), target->c_str()) != 0) return fail(pathError("rename", *target, errno));
        return ok();
    }();
    if (!written) {
        ::unlink(tempPath.c_str());
        return written;
    }
    return syncFolder(folderOf(*target));
}

Result<void> mkdirAll(const std::string& path, unsigned mode, ReasonCase reasonCase) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return fail(pathError("mkdir", path, ENOTDIR, reasonCase));
    }
    std::string_view parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (std::size_t slash = parent.rfind('/'); slash != std::string_view::npos && slash > 0) {
        if (auto made = mkdirAll(std::string(parent.substr(0, slash)), mode, reasonCase); !made) return made;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        // Someone else may have made it in the meantime.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
        return fail(pathError("mkdir", path, err, reasonCase));
    }
    return ok();
}

}  // namespace vidmora
