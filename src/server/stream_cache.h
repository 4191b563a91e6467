#pragma once
// Made stream pieces (init sections, segments, WebVTT) as files in one private folder, under
// names that carry the video's version (path, size, modification time), the plan and the
// piece, so a replaced video never gets the old one's bytes. Bounded in bytes; the least
// recently used go first. Half-written files of a crashed run are removed at opening.
#include "base/error.h"
#include "base/unique_fd.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vidmora::server {

inline constexpr std::uint64_t kStreamCacheBytes = std::uint64_t{2} << 30;

// $XDG_CACHE_HOME (when absolute) or ~/.cache, then vidmora/stream.
Result<std::string> streamCacheDir();

// An open cached file: it stays readable through the descriptor even when evicted meanwhile.
struct CachedPiece {
    std::shared_ptr<UniqueFd> fd;
    std::int64_t size = 0;
};

class StreamCache {
public:
    static Result<std::unique_ptr<StreamCache>> open(std::string dir, std::uint64_t maxBytes);

    // Counts as a use. nullopt when it is not there (or vanished behind our back).
    std::optional<CachedPiece> find(const std::string& name);
    // Writes `bytes` under a temporary name, then gives it `name`.
    Result<CachedPiece> store(const std::string& name, std::string_view bytes);

    const std::string& dir() const { return dir_; }
    std::uint64_t bytes() const;
    std::size_t entries() const;

private:
    struct Item {
        std::string name;
        std::uint64_t bytes = 0;
    };
    StreamCache(std::string dir, std::uint64_t maxBytes) : dir_(std::move(dir)), maxBytes_(maxBytes) {}
    void insertLocked(Item item);
    void eraseLocked(std::list<Item>::iterator it);

    const std::string dir_;
    const std::uint64_t maxBytes_;
    mutable std::mutex mu_;
    std::list<Item> lru_;  // least recently used first
    std::unordered_map<std::string, std::list<Item>::iterator> byName_;
    std::uint64_t bytes_ = 0;
};

}  // namespace vidmora::server
