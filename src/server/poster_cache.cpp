/*
 * Keeps an index in memory over a folder of poster files and no-picture records, both named by a
 * stem built from the video's key. Opening rebuilds the index from file names alone; after that,
 * lookups go through the index and don't check the disk. A list holds the order of use, and two
 * maps lead into it, by stem and by path hash. The methods ending in Locked change all three
 * together with the byte total, so they expect mu_ to be held.
 */
#include "server/poster_cache.h"

#include "base/file_io.h"
#include "base/temp_file.h"
#include "server/cache_folder.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace vidmora::server {

namespace {

constexpr std::string_view kPosterSuffix = ".jpg";
constexpr std::string_view kNoPictureSuffix = ".none";

std::string stemOf(const PosterKey& key) {
    // Zero padding gives the hash a fixed width that pathHashOf can cut off again: hash 0x2a, size
    // 5000 and time 7 give "000000000000002a-5000-7".
    return fmt::format("{:016x}-{}-{}", stableHash(key.path), key.size, key.modifiedNs);
}

// The path hash a file name starts with; nullopt for names this cache never writes.
std::optional<std::uint64_t> pathHashOf(std::string_view stem) {
    if (stem.size() < 17 || stem[16] != '-') return std::nullopt;
    std::uint64_t h = 0;
    auto [end, ec] = std::from_chars(stem.data(), stem.data() + 16, h, 16);
    // Parsing stops at the first character that isn't a hex digit, so an end short of 16 means a
    // foreign name.
    if (ec != std::errc() || end != stem.data() + 16) return std::nullopt;
    return h;
}

}  // namespace

Result<std::string> posterCacheDir() { return userCacheDir("posters"); }

Result<std::unique_ptr<PosterCache>> PosterCache::open(std::string dir, PosterCacheLimits limits) {
    auto found = openCacheFolder(dir);
    if (!found) return fail(found.error());
    std::unique_ptr<PosterCache> cache(new PosterCache(dir, limits));

    std::lock_guard lock(cache->mu_);
    for (const CacheLeftover& f : *found) {
        const bool poster = f.name.ends_with(kPosterSuffix);
        if (!poster && !f.name.ends_with(kNoPictureSuffix)) continue;
        std::string stem = f.name.substr(0, f.name.size() - (poster ? kPosterSuffix : kNoPictureSuffix).size());
        auto hash = pathHashOf(stem);
        if (!hash) continue;
        Item item{.stem = std::move(stem), .pathHash = *hash, .bytes = f.bytes, .poster = poster};
        if (!poster) {
            auto text = readRegularFile(dir + "/" + f.name, 4096);
            item.message = text ? *text : "no picture";
        }
        // Each insert goes to the recently used end, so the order of the found files becomes the
        // order of eviction.
        cache->insertLocked(std::move(item));
    }
    cache->trimLocked();
    return cache;
}

std::string PosterCache::fileOf(const Item& item) const {
    return dir_ + "/" + item.stem + std::string(item.poster ? kPosterSuffix : kNoPictureSuffix);
}

// A video keeps one entry: a newer version of it replaces the older one's.
void PosterCache::insertLocked(Item item) {
    // With the same kind, the new file already sits under this name and unlinking would delete it;
    // with the other kind, the old file has the other suffix and must go.
    if (auto same = byStem_.find(item.stem); same != byStem_.end())
        eraseLocked(same->second, same->second->poster != item.poster);  // same name: already replaced
    if (auto older = stemOfPath_.find(item.pathHash); older != stemOfPath_.end()) {
        if (auto it = byStem_.find(older->second); it != byStem_.end()) eraseLocked(it->second, true);
    }
    bytes_ += item.bytes;
    stemOfPath_[item.pathHash] = item.stem;
    const std::string stem = item.stem;
    lru_.push_back(std::move(item));
    byStem_[stem] = std::prev(lru_.end());
}

void PosterCache::eraseLocked(std::list<Item>::iterator it, bool removeFile) {
    // The name is built from the item, so this comes before the list node is erased. Entries held
    // only in memory have no file.
    if (removeFile && it->onDisk) ::unlink(fileOf(*it).c_str());
    bytes_ -= it->bytes;
    // The path may already point to another version's stem, which must stay.
    if (auto p = stemOfPath_.find(it->pathHash); p != stemOfPath_.end() && p->second == it->stem) stemOfPath_.erase(p);
    byStem_.erase(it->stem);
    lru_.erase(it);
}

void PosterCache::trimLocked() {
    // With a limit of 100 bytes, entries of 60, 30 and 40 lose the 60 and stop at 70. A single
    // entry over the limit is evicted too, even one just stored.
    while (!lru_.empty() && (lru_.size() > limits_.maxEntries || bytes_ > limits_.maxBytes))
        eraseLocked(lru_.begin(), true);
}

std::string PosterCache::etagOf(const PosterKey& key) { return "\"" + stemOf(key) + "\""; }

PosterCache::Found PosterCache::find(const PosterKey& key) {
    const std::string stem = stemOf(key);
    std::lock_guard lock(mu_);
    auto it = byStem_.find(stem);
    if (it == byStem_.end()) return {};
    // Splicing moves the node without invalidating iterators, so byStem_ needs no update.
    lru_.splice(lru_.end(), lru_, it->second);
    const Item& item = *it->second;
    Found found;
    found.etag = etagOf(key);
    if (item.poster) {
        found.state = State::Poster;
        found.file = fileOf(item);
    } else {
        found.state = State::NoPicture;
        found.message = item.message;
    }
    return found;
}

Result<void> PosterCache::store(const PosterKey& key, const std::string& made) {
    Item item{.stem = stemOf(key), .pathHash = stableHash(key.path), .poster = true};
    struct stat st {};
    if (::stat(made.c_str(), &st) != 0) return fail(pathError("stat", made, errno));
    item.bytes = static_cast<std::uint64_t>(st.st_size);
    const std::string target = fileOf(item);
    std::lock_guard lock(mu_);
    // Renamed before the index changes, so a failure leaves the old entry as it was.
    if (::rename(made.c_str(), target.c_str()) != 0) return fail(pathError("rename", made, errno));
    insertLocked(std::move(item));
    trimLocked();
    return ok();
}

void PosterCache::rememberNoPicture(const PosterKey& key, std::string_view message, bool onDisk) {
    Item item{.stem = stemOf(key), .pathHash = stableHash(key.path), .poster = false, .onDisk = onDisk};
    item.message = std::string(message);
    std::lock_guard lock(mu_);
    if (onDisk) {
        // Written whole under a temporary name, so a crash never leaves half a record.
        auto pending = PendingFile::create(fileOf(item));
        // Without a committed file the entry counts towards maxEntries but adds no bytes.
        if (pending && writeWholeFile(pending->path(), message) && pending->commit())
            item.bytes = message.size();
        else
            item.onDisk = false;  // remembered for this run at least
    }
    insertLocked(std::move(item));
    trimLocked();
}

void PosterCache::forget(const PosterKey& key) {
    std::lock_guard lock(mu_);
    if (auto it = byStem_.find(stemOf(key)); it != byStem_.end()) eraseLocked(it->second, false);
}

std::size_t PosterCache::entries() const {
    std::lock_guard lock(mu_);
    return lru_.size();
}

std::uint64_t PosterCache::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

}  // namespace vidmora::server
