/*
 * Checks each given path with stat and turns it into entries that hold either a video with an
 * empty error or a path with the reason it was turned down. A bad path adds its own entry and the
 * loop goes on. Repeats are kept, so a file given twice gives two entries.
 */
#include "app/sources.h"

#include "base/file_io.h"
#include "base/path_text.h"
#include "base/video_extensions.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vidmora::app {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

void addFolder(const std::string& folder, std::vector<SourceFile>& out) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        out.push_back({folder, pathError("open", folder, errno).message()});
        return;
    }
    std::vector<std::string> videos;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        // The name is tested first, so stat runs only on entries named like videos; one whose stat
        // fails is skipped without an entry.
        if (name == "." || name == ".." || !isVideoFileName(name)) continue;
        std::string path = joinPath(folder, name);
        struct stat st {};
        // Links are followed: a link to a video is a video.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) videos.push_back(std::move(path));
    }
    if (videos.empty()) {
        out.push_back({folder, std::string(kNoVideosInFolder)});
        return;
    }
    // readdir promises no order. Bytes are compared, so "clip10.mp4" comes before "clip2.mp4".
    std::ranges::sort(videos);
    for (std::string& v : videos) out.push_back({std::move(v), ""});
}

}  // namespace

std::vector<SourceFile> expandSources(const std::vector<std::string>& paths) {
    std::vector<SourceFile> out;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            out.push_back(
                {path, errno == ENOENT ? std::string(kNoSuchFile) : pathError("stat", path, errno).message()});
        } else if (S_ISDIR(st.st_mode)) {
            // Decided before the name is looked at, so a folder called "trip.mp4" is still opened
            // as a folder.
            addFolder(path, out);
        } else if (!S_ISREG(st.st_mode) || !isVideoFileName(path)) {
            out.push_back({path, std::string(kNotAVideo)});
        } else {
            out.push_back({path, ""});
        }
    }
    return out;
}

}  // namespace vidmora::app
