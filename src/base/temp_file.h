#pragma once
// Files that exist only for the length of one piece of work, and files written under a
// temporary name that take their real name only once complete. Both are removed on every
// way out that does not keep them, so a failed or cancelled job leaves nothing behind.
#include "base/error.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vidmora {

// Where a process's own temporary files go: $TMPDIR, else /tmp.
std::string tempDir();

// An empty file named <dir>/<prefix><random><suffix>, created with mode 0666 less the umask
// (never over an existing file) and removed when the object goes.
class TempFile {
public:
    static Result<TempFile> create(std::string_view dir, std::string_view prefix, std::string_view suffix = {});
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();
    const std::string& path() const { return path_; }
    // Keeps the file: the object no longer removes it.
    void release() { path_.clear(); }

private:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Moves `from` to `to` unless a file (even a dangling link) already holds that name: false
// then, and nothing has moved. Never replaces a file: renameat2's RENAME_NOREPLACE, or where
// the file system has none, a hard link and then the old name removed (linkUnlessTaken).
Result<bool> moveUnlessTaken(const std::string& from, const std::string& to);
// The fallback alone. On a file system without hard links either it checks, then renames:
// the one place a file appearing at that instant could still be replaced.
Result<bool> linkUnlessTaken(const std::string& from, const std::string& to);

// The names a file may take, in order of preference: nameFor(0), nameFor(1), ...; "" when
// there is no further name.
using NameCandidates = std::function<std::string(std::size_t attempt)>;

// Moves `from` to the first of its candidates that no file holds, never replacing one, and
// gives that name. With every candidate taken it fails with "File exists".
Result<std::string> claimFreeName(const std::string& from, const NameCandidates& nameFor);

// A hidden file beside finalPath (".<name>-<random><extension>", same folder and so the same
// file system) for someone to write; it takes its real name only when complete, in one step,
// so readers of that name never see a part.
class PendingFile {
public:
    static Result<PendingFile> create(const std::string& finalPath);
    const std::string& path() const { return temp_.path(); }
    // The name it is meant for, then the one it got.
    const std::string& finalPath() const { return finalPath_; }
    // Takes finalPath, never over an existing file: with nameFor, a taken name moves on to the
    // next candidate (the first being whatever the caller prefers, usually finalPath).
    Result<void> commit(const NameCandidates& nameFor = {});
    // Takes finalPath even when a file holds it: for a cache's own records, never for a
    // person's files.
    Result<void> replace();

private:
    PendingFile(TempFile temp, std::string finalPath) : temp_(std::move(temp)), finalPath_(std::move(finalPath)) {}
    TempFile temp_;
    std::string finalPath_;
};

// Writes all of data to path (created or truncated, mode 0666 less the umask).
Result<void> writeWholeFile(const std::string& path, std::string_view data);

}  // namespace vidmora
