/*
 * Stores finished pieces as files in dir_ and keeps the bookkeeping in memory. lru_ holds the
 * entries, byName_ points into it and bytes_ is the sum of their sizes, so the three must change
 * together under mu_. open fills them from the files already in the folder, store adds a piece and
 * find moves one to the recent end; going over maxBytes_ deletes files from the front.
 */
#include "server/stream_cache.h"

#include "base/file_io.h"
#include "base/temp_file.h"
#include "server/cache_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vidmora::server {

namespace {

std::optional<CachedPiece> openPiece(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    // Asked of the open descriptor, so type and size belong to the very file that will be read,
    // whatever happens to the path.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return CachedPiece{std::make_shared<UniqueFd>(std::move(fd)), static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

Result<std::string> streamCacheDir() { return userCacheDir("stream"); }

Result<std::unique_ptr<StreamCache>> StreamCache::open(std::string dir, std::uint64_t maxBytes) {
    auto found = openCacheFolder(dir);
    if (!found) return fail(found.error());
    std::unique_ptr<StreamCache> cache(new StreamCache(std::move(dir), maxBytes));
    std::lock_guard lock(cache->mu_);
    for (CacheLeftover& f : *found) cache->insertLocked({std::move(f.name), f.bytes});
    return cache;
}

void StreamCache::insertLocked(Item item) {
    // Only the old record goes, not the file: store has already put the new bytes under this name.
    if (auto same = byName_.find(item.name); same != byName_.end()) {
        bytes_ -= same->second->bytes;
        lru_.erase(same->second);
        byName_.erase(same);
    }
    // With a bound of 100 and entries of 60 and 30, adding 50 makes 140; evicting the 60 leaves 80
    // and ends the loop below.
    bytes_ += item.bytes;
    const std::string name = item.name;
    lru_.push_back(std::move(item));
    byName_[name] = std::prev(lru_.end());
    // The newest stays even when it alone is over the bound: its asker is about to read it.
    while (bytes_ > maxBytes_ && lru_.size() > 1) eraseLocked(lru_.begin());
}

void StreamCache::eraseLocked(std::list<Item>::iterator it) {
    ::unlink((dir_ + "/" + it->name).c_str());
    bytes_ -= it->bytes;
    // Must come before lru_.erase, which destroys the name used here.
    byName_.erase(it->name);
    lru_.erase(it);
}

std::optional<CachedPiece> StreamCache::find(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return std::nullopt;
    // Opened under the lock, so eraseLocked cannot unlink the file between the lookup and the
    // open.
    auto piece = openPiece(dir_ + "/" + name);
    if (!piece) {  // removed behind our back: made again
        bytes_ -= it->second->bytes;
        lru_.erase(it->second);
        byName_.erase(it);
        return std::nullopt;
    }
    // splice moves the node itself, so the iterator in byName_ stays valid.
    lru_.splice(lru_.end(), lru_, it->second);
    return piece;
}

Result<CachedPiece> StreamCache::store(const std::string& name, std::string_view bytes) {
    const std::string path = dir_ + "/" + name;
    auto pending = PendingFile::create(path);  // a dot name: cleared at the next opening if we crash
    if (!pending) return fail(pending.error());
    if (auto written = writeWholeFile(pending->path(), bytes); !written)
        return fail(Error::wrap("write " + pending->path() + ": ", written.error()));
    // The write above runs unlocked, as it may be slow; naming the file and recording it are one
    // step to other callers.
    std::lock_guard lock(mu_);
    if (auto committed = pending->commit(); !committed) return fail(committed.error());
    auto piece = openPiece(path);
    if (!piece) return fail(pathError("open", path, errno));
    insertLocked({name, bytes.size()});
    return *piece;
}

std::uint64_t StreamCache::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::size_t StreamCache::entries() const {
    std::lock_guard lock(mu_);
    return lru_.size();
}

}  // namespace vidmora::server
