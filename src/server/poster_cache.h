#pragma once
// The posters already made, as files in one private folder, keyed by the video's path, size
// and modification time (a replaced video gets a new poster, and its old one goes). Videos
// that gave no picture are remembered too, so a listing does not try them again. The folder
// is bounded in bytes and in entries; the least recently used go first.
#include "base/error.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vidmora::server {

struct PosterKey {
    std::string path;  // absolute
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
};

struct PosterCacheLimits {
    std::uint64_t maxBytes = std::uint64_t{500} << 20;
    std::size_t maxEntries = 20'000;
};

// $XDG_CACHE_HOME (when absolute) or ~/.cache, then vidmora/posters.
Result<std::string> posterCacheDir();

class PosterCache {
public:
    // Creates the folder (mode 0700, also when it existed with looser bits), reads what an
    // earlier run left (oldest first out), removes half-written files of a crashed run and
    // trims to the limits.
    static Result<std::unique_ptr<PosterCache>> open(std::string dir, PosterCacheLimits limits);

    enum class State { Missing, Poster, NoPicture };
    struct Found {
        State state = State::Missing;
        std::string file;     // the JPEG (Poster)
        std::string message;  // why there is none (NoPicture)
        std::string etag;     // quoted, names the key
    };
    // Counts as a use.
    Found find(const PosterKey& key);
    // The entity tag of key's poster: quoted, naming the video's version.
    static std::string etagOf(const PosterKey& key);

    // Moves `made` (a finished JPEG in this folder) in as the poster of `key`.
    Result<void> store(const PosterKey& key, const std::string& made);
    // Remembers that `key` gives no picture: on disk (until the video changes) or, when the
    // cause may pass (a time limit), for this process only.
    void rememberNoPicture(const PosterKey& key, std::string_view message, bool onDisk);
    // Drops the entry (its file vanished under us).
    void forget(const PosterKey& key);

    const std::string& dir() const { return dir_; }
    std::size_t entries() const;
    std::uint64_t bytes() const;

private:
    struct Item {
        std::string stem;
        std::uint64_t pathHash = 0;
        std::uint64_t bytes = 0;
        bool poster = false;
        bool onDisk = true;
        std::string message;  // NoPicture
    };
    PosterCache(std::string dir, PosterCacheLimits limits) : dir_(std::move(dir)), limits_(limits) {}
    void insertLocked(Item item);
    void eraseLocked(std::list<Item>::iterator it, bool removeFile);
    void trimLocked();
    std::string fileOf(const Item& item) const;

    const std::string dir_;
    const PosterCacheLimits limits_;
    mutable std::mutex mu_;
    std::list<Item> lru_;  // least recently used first
    std::unordered_map<std::string, std::list<Item>::iterator> byStem_;
    std::unordered_map<std::uint64_t, std::string> stemOfPath_;  // the one entry each video keeps
    std::uint64_t bytes_ = 0;
};

}  // namespace vidmora::server
