#pragma once
// File-system and descriptor I/O every unit shares: whole-file reading and replacing (for
// small files that other processes may touch at the same time: settings, state), writing a
// whole buffer to a descriptor, creating folders with their parents. Errors read
// "op path: reason", the reason in lower case, and keep the errno as the error's code.
#include "base/error.h"

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace vidmora {

// Paths come from requests too, and errors reach answers: a message quotes at most this much
// of one (the system's own path limit is 4 KiB).
inline constexpr std::size_t kQuotedPathLimit = 4096;

// How a path error words the system's reason: lower-cased (the server's answers and the
// settings file) or as strerror gives it (the converter's and child processes' messages).
enum class ReasonCase { Lower, AsGiven };

// "op path: reason", keeping the errno as the error's code (and strerror's text as the
// cause); a longer path is cut.
Error pathError(std::string_view op, std::string_view path, int err, ReasonCase reasonCase = ReasonCase::Lower);

// Writes all of data, retrying after signals and short writes. The error is the errno's
// (Error::fromErrno), for the caller to name what it was writing.
Result<void> writeAll(int fd, std::string_view data);

// The loop behind writeAll for any write-like call (a socket's send with flags, say):
// `write(bytes, size)` returns what it took or -1 with errno set.
template <class WriteFn>
Result<void> writeAllWith(std::string_view data, WriteFn&& write);

// Reads the whole file, however large, with a blocking open: for files this program or its
// children write (ffmpeg's progress file). Errors: "open path: reason", "read path: reason".
Result<std::string> readWholeFile(const std::string& path);

// Reads a regular file of at most maxBytes. The open never blocks: a FIFO, device or socket
// at the path is refused as "not a regular file" without waiting for a writer, a folder as
// "is a directory", and a larger file is refused before anything is read.
Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// Replaces the file's content so that a reader sees the old bytes or the new ones, never a
// mix, and a crash, kill or full disk at any point leaves one of the two on disk: the data go
// to a temporary file in the same folder, are flushed, renamed over the file, and the folder
// is flushed. A symbolic link at the path stays a link: its final target is replaced. An
// existing file keeps its permission bits; a new one gets newFileMode less the umask. Anything
// but a regular file at the final target is refused. On failure the old file is untouched and
// no temporary file is left.
Result<void> replaceFileAtomically(const std::string& path, std::string_view data, unsigned newFileMode);

// Creates the folder and its missing parents with `mode` (less the umask); an existing folder,
// or one another process makes meanwhile, is fine. A failure names the folder that could not
// be made, "mkdir path: reason", worded as reasonCase says.
Result<void> mkdirAll(const std::string& path, unsigned mode, ReasonCase reasonCase = ReasonCase::Lower);

template <class WriteFn>
Result<void> writeAllWith(std::string_view data, WriteFn&& write) {
    while (!data.empty()) {
        const auto n = write(data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::fromErrno(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

}  // namespace vidmora
