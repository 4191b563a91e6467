/*
 * Creates files under random names and moves finished ones to their final place. A TempFile owns
 * its path and unlinks it when destroyed; a PendingFile puts one beside the final path, to be
 * filled and then moved by commit(), which never takes a name it finds in use, or by replace(),
 * which overwrites. Both release the temporary file only after the move succeeded, so a failed
 * move leaves it to the destructor.
 */
#include "base/temp_file.h"

#include "base/file_io.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

namespace vidmora {

namespace {

std::string randomName(size_t length) {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread needs no lock. Names may still collide; O_EXCL in TempFile::create
    // settles that.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
    std::string s(length, ' ');
    for (char& c : s) c = kChars[pick(gen)];
    return s;
}

}  // namespace

std::string tempDir() {
    const char* env = std::getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

Result<TempFile> TempFile::create(std::string_view dir, std::string_view prefix, std::string_view suffix) {
    std::string base = std::string(dir) + (dir.empty() || dir.back() == '/' ? "" : "/") + std::string(prefix);
    int err = EEXIST;
    // Only a name collision is worth another try, at most 100 in all; any other error, such as a
    // missing folder, ends the loop. Starting err at EEXIST lets the first round run.
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        std::string path = base + randomName(8) + std::string(suffix);
        // mkstemp would make it 0600; an output file should get the umask's usual mode.
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return TempFile(std::move(path));
        }
        err = errno;
    }
    return fail(pathError("create", base + "*" + std::string(suffix), err, ReasonCase::AsGiven));
}

// The source is left with an empty path, so its destructor doesn't remove the file that now
// belongs to this object.
TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

Result<PendingFile> PendingFile::create(const std::string& finalPath) {
    // The same folder keeps the later rename within one file system. "/v/film.mp4" gives a name
    // like "/v/.film-Ab3dE9kQ.mp4"; for "/film.mp4" the slash is at 0 and the folder is "/".
    size_t slash = finalPath.rfind('/');
    std::string dir = slash == std::string::npos ? "." : finalPath.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension: ".cache" has none, while "a.tar.gz"
    // has ".gz".
    std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    std::string stem = name.substr(0, name.size() - extension.size());
    // The extension stays last: tools that pick a format by name (ffmpeg) still see it.
    auto temp = TempFile::create(dir, "." + stem + "-", extension);
    if (!temp) return fail(temp.error());
    return PendingFile(std::move(*temp), finalPath);
}

namespace {

Error moveError(const std::string& from, const std::string& to, int err) {
    return pathError("rename", from + " " + to, err, ReasonCase::AsGiven);
}

}  // namespace

// link fails with EEXIST when the target exists, which makes check and claim one step. False means
// the name is taken and the source is untouched.
Result<bool> linkUnlessTaken(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) {
        // Both names hold the file now; a failure here leaves only a hidden extra name.
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    // These errors say that a hard link cannot be made here, so the code goes on to a check and a
    // plain rename.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
        return fail(moveError(from, to, errno));
    struct stat st {};
    // lstat rather than stat, so a symbolic link pointing nowhere also counts as taken.
    if (::lstat(to.c_str(), &st) == 0) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(moveError(from, to, errno));
    return true;
}

Result<bool> moveUnlessTaken(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // File systems without the flag (some network and FUSE ones) answer EINVAL.
    if (errno == EINVAL || errno == ENOSYS) return linkUnlessTaken(from, to);
    return fail(moveError(from, to, errno));
}

// Tries nameFor(0), nameFor(1) and so on until a move succeeds. An empty name ends the search with
// EEXIST, naming the last candidate; nameFor must return one at some point, or the loop runs as
// long as names are taken.
Result<std::string> claimFreeName(const std::string& from, const NameCandidates& nameFor) {
    std::string last;
    for (std::size_t attempt = 0;; ++attempt) {
        std::string name = nameFor(attempt);
        if (name.empty()) return fail(moveError(from, last, EEXIST));
        auto moved = moveUnlessTaken(from, name);
        if (!moved) return fail(moved.error());
        if (*moved) return name;
        last = std::move(name);
    }
}

Result<void> PendingFile::commit(const NameCandidates& nameFor) {
    // Without nameFor the final path is the only candidate: attempt 1 gives an empty name, so a
    // taken path fails.
    auto taken = claimFreeName(
        temp_.path(),
        nameFor ? nameFor : [this](std::size_t attempt) { return attempt == 0 ? finalPath_ : std::string(); });
    if (!taken) return fail(taken.error());
    temp_.release();
    // The name actually claimed may differ from the one asked for.
    finalPath_ = std::move(*taken);
    return ok();
}

Result<void> PendingFile::replace() {
    if (::rename(temp_.path().c_str(), finalPath_.c_str()) != 0)
        return fail(moveError(temp_.path(), finalPath_, errno));
    temp_.release();
    return ok();
}

// Truncates and writes in place, so a reader may see a partial file, and a failure leaves what was
// written so far.
Result<void> writeWholeFile(const std::string& path, std::string_view data) {
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd) return fail(pathError("open", path, errno, ReasonCase::AsGiven));
    if (auto written = writeAll(fd.get(), data); !written)
        return fail(pathError("write", path, written.error().code().value(), ReasonCase::AsGiven));
    // Delayed allocation can report a full disk only here.
    if (::close(fd.release()) != 0) return fail(pathError("close", path, errno, ReasonCase::AsGiven));
    return ok();
}

}  // namespace vidmora
