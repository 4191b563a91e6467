#pragma once
// Whole-file reading and replacing for small files that other processes may touch at the
// same time (settings, state). Errors read "op path: reason", the reason in lower case, and
// keep the errno as the error's code.
#include "base/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vidmora {

// Paths come from requests too, and errors reach answers: a message quotes at most this much
// of one (the system's own path limit is 4 KiB).
inline constexpr std::size_t kQuotedPathLimit = 4096;

// "op path: reason", keeping the errno as the error's code; a longer path is cut.
Error pathError(std::string_view op, std::string_view path, int err);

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

}  // namespace vidmora
