#pragma once
// Files that exist only for the length of one piece of work, and files written under a
// temporary name that take their real name only once complete. Both are removed on every
// way out that does not keep them, so a failed or cancelled job leaves nothing behind.
#include "base/error.h"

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

// A hidden file beside finalPath (".<name>-<random><extension>", same folder and so the same
// file system) for someone to write; commit() renames it onto finalPath in one step, so
// readers of finalPath see the old file or the complete new one, never a part.
class PendingFile {
public:
    static Result<PendingFile> create(const std::string& finalPath);
    const std::string& path() const { return temp_.path(); }
    const std::string& finalPath() const { return finalPath_; }
    Result<void> commit();

private:
    PendingFile(TempFile temp, std::string finalPath) : temp_(std::move(temp)), finalPath_(std::move(finalPath)) {}
    TempFile temp_;
    std::string finalPath_;
};

// Writes all of data to path (created or truncated, mode 0666 less the umask).
Result<void> writeWholeFile(const std::string& path, std::string_view data);

}  // namespace vidmora
