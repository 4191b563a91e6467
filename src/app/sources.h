#pragma once
// What the person dropped or picked, turned into the files to convert: a folder gives its
// videos one level deep, by name; anything that cannot be converted keeps a reason.
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::app {

struct SourceFile {
    std::string path;
    std::string error;  // why it is not converted; empty for a video to convert
};

inline constexpr std::string_view kNotAVideo = "not a video file";
inline constexpr std::string_view kNoSuchFile = "no such file or folder";
inline constexpr std::string_view kNoVideosInFolder = "no video files in this folder";

// What a path is, by a look at it alone: the page asks before it adds anything.
enum class PathKind { Video, Folder, Other, Missing };

// "video", "folder", "other", "missing": the page's names.
std::string_view kindName(PathKind kind);

// A video is a file (links followed) with a video extension; a path that cannot be looked at
// (gone, or a folder on the way that cannot be searched) is missing.
PathKind classifyPath(const std::string& path);

// In the order given; a folder's videos sorted by name (byte order), its sub-folders and
// other files left out. A folder without videos gives one entry with kNoVideosInFolder.
std::vector<SourceFile> expandSources(const std::vector<std::string>& paths);

}  // namespace vidmora::app
