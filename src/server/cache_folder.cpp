/*
 * Locates and prepares the folders in which the server keeps made files between runs. userCacheDir
 * only builds the path; openCacheFolder creates it, clears unfinished files and reports the rest,
 * so it must run before new files are being written there, as it would delete those whose names
 * begin with a dot.
 */
#include "server/cache_folder.h"

#include "base/file_io.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace vidmora::server {

Result<std::string> userCacheDir(std::string_view leaf) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    std::string base;
    // A relative value is ignored, as the XDG rules ask, and $HOME decides.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') return fail("$HOME is not defined");
        base = std::string(home) + "/.cache";
    }
    return base + "/vidmora/" + std::string(leaf);
}

Result<std::vector<CacheLeftover>> openCacheFolder(const std::string& dir) {
    if (auto made = mkdirAll(dir, 0700); !made) return fail(made.error());
    if (::chmod(dir.c_str(), 0700) != 0) return fail(pathError("chmod", dir, errno));
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail(pathError("open", dir, errno));
    std::vector<CacheLeftover> found;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir;
        path += '/';
        path += name;
        if (name.front() == '.') {  // being written when an earlier run ended
            ::unlink(path.c_str());
            continue;
        }
        struct stat st {};
        // lstat does not follow links, so symbolic links, like subfolders, are neither listed nor
        // removed.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({name, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                         static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(d);
    std::ranges::sort(found, {}, &CacheLeftover::modifiedNs);
    return found;
}

std::uint64_t stableHash(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Unsigned, so bytes from 0x80 up hash alike on every platform. Changing the constants would
    // orphan file names from earlier runs.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace vidmora::server
