#include "base/fd_limit.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <limits>

namespace vidmora {

namespace {

// Read between fork and exec, so a lock-free atomic rather than anything that allocates.
std::atomic<std::uint64_t> softLimitBeforeRaise{0};

std::uint64_t asCount(rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

}  // namespace

Result<OpenFileLimit> raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(Error::wrap("getrlimit: ", Error::fromErrno(errno)));
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Some systems refuse an infinite soft limit for files (the kernel's nr_open caps it);
        // keep the old one then rather than fail.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            std::uint64_t none = 0;
            softLimitBeforeRaise.compare_exchange_strong(none, asCount(limit.rlim_cur));
            limit = raised;
        } else if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return fail(Error::wrap("getrlimit: ", Error::fromErrno(errno)));
    }
    return OpenFileLimit{asCount(limit.rlim_cur), asCount(limit.rlim_max)};
}

std::uint64_t openFileSoftLimitBeforeRaise() noexcept { return softLimitBeforeRaise.load(); }

}  // namespace vidmora
