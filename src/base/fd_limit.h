#pragma once
// The open-files limit. A service manager often starts programs with a soft limit of 1,024
// while allowing far more; a server holding a descriptor per client needs the higher figure.
#include "base/error.h"

#include <cstdint>

namespace vidmora {

struct OpenFileLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;  // UINT64_MAX for no limit
};

// Raises the soft limit to the hard one (a privilege-free change) and gives the result. The
// soft limit found first is kept for child processes (below).
Result<OpenFileLimit> raiseOpenFileLimit();

// The soft limit this process had before raiseOpenFileLimit changed it, or 0 when it never did.
// Children get it back: programs written for the usual 1,024 may use select(), which breaks on
// descriptors above it, and have no use for the server's figure.
std::uint64_t openFileSoftLimitBeforeRaise() noexcept;

// Below this many, a server with many idle clients will run short; worth a log line.
inline constexpr std::uint64_t kLowOpenFileLimit = 4096;

}  // namespace vidmora
