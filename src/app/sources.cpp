/*
 * Turns paths into a flat list of files to convert, judging each by stat and its file name without
 * opening the file itself. Both the quick classification and the full expansion go through kindOf,
 * so they agree on what counts as a video. Every path given yields at least one entry, whose error
 * is empty only for a video to convert.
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
    // unique_ptr skips its deleter for null, so a failed opendir never reaches closedir.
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
        // The name is tested first, so stat runs only on entries with a video extension.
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
    // readdir promises no order. All paths share the folder prefix, so this sorts by name, with
    // "Z" before "a".
    std::ranges::sort(videos);
    for (std::string& v : videos) out.push_back({std::move(v), ""});
}

// Expects st from stat rather than lstat, so links count as their targets. A folder with a video
// extension is still a folder.
PathKind kindOf(const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    return S_ISREG(st.st_mode) && isVideoFileName(path) ? PathKind::Video : PathKind::Other;
}

}  // namespace

std::string_view kindName(PathKind kind) {
    switch (kind) {
        case PathKind::Video:
            return "video";
        case PathKind::Folder:
            return "folder";
        case PathKind::Other:
            return "other";
        case PathKind::Missing:
            break;
    }
    return "missing";
}

PathKind classifyPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
    return kindOf(path, st);
}

std::vector<SourceFile> expandSources(const std::vector<std::string>& paths) {
    std::vector<SourceFile> out;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            // Only ENOENT gets the short text; other failures, such as EACCES, keep the system's
            // reason.
            out.push_back(
                {path, errno == ENOENT ? std::string(kNoSuchFile) : pathError("stat", path, errno).message()});
            continue;
        }
        switch (kindOf(path, st)) {
            case PathKind::Folder:
                addFolder(path, out);
                break;
            case PathKind::Video:
                out.push_back({path, ""});
                break;
            // kindOf never returns Missing; it is listed to cover the whole enum.
            case PathKind::Other:
            case PathKind::Missing:
                out.push_back({path, std::string(kNotAVideo)});
                break;
        }
    }
    return out;
}

}  // namespace vidmora::app
