/*
 * Redirects the logger to an in-memory file and reads it back as text or as lines without time
 * stamps. Captures do not nest: destroying one sends the log to standard error.
 */
#include "support/log_capture.h"

#include "base/log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace vidmora::testsupport {

LogCapture::LogCapture() : fd_(::memfd_create("vidmora-log", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    setLogFileDescriptor(fd_);
}

LogCapture::~LogCapture() {
    // Switched back before closing, so the logger is not left with a dead descriptor.
    setLogFileDescriptor(STDERR_FILENO);
    ::close(fd_);
}

std::string LogCapture::text() const {
    std::string out;
    char buf[4096];
    // pread leaves the file offset alone, which the logger's writes depend on.
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
        // "2006/01/02 15:04:05 " is 20 characters; a message's own further lines have none.
        const bool stamped = line.size() >= 20 && line[4] == '/' && line[19] == ' ';
        out.push_back(stamped ? line.substr(20) : line);
    }
    return out;
}

}  // namespace vidmora::testsupport
