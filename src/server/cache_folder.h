#pragma once
// What the server's caches of made files (posters, stream segments) share: where they live,
// how a folder left by an earlier run is taken over, and a hash of a video's path that stays
// the same from run to run (for file names).
#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::server {

// $XDG_CACHE_HOME (when absolute) or ~/.cache, then vidmora/<leaf>.
Result<std::string> userCacheDir(std::string_view leaf);

struct CacheLeftover {
    std::string name;
    std::int64_t modifiedNs = 0;
    std::uint64_t bytes = 0;
};

// Creates the folder (mode 0700, also when it existed with looser bits: it holds pictures of
// someone's private videos), removes the half-written files of a crashed run (names that
// begin with a dot) and lists the regular files left, oldest first.
Result<std::vector<CacheLeftover>> openCacheFolder(const std::string& dir);

// FNV-1a: stable across runs, which std::hash is not.
std::uint64_t stableHash(std::string_view text);

}  // namespace vidmora::server
