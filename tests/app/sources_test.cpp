/*
 * Builds small folder trees on disk and checks how paths a person picks are turned into a list of
 * videos, and how a single path is classified. Expansion gives either a file to convert or an
 * entry with a reason, and described() flattens both into text so that one comparison covers
 * order, content and errors. The trees hold misleading names, such as folders with video
 * extensions and links, so the result has to come from the file system as well as from the name.
 */
#include "app/sources.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace vidmora::app;
using vidmora::testsupport::TempDir;
using vidmora::testsupport::writeFile;

namespace {

// Turns each entry into "path" or "path: error", with `root` cut off because the temporary
// folder's name is not known beforehand.
std::vector<std::string> described(const std::vector<SourceFile>& files, const std::string& root) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        // The extra 1 drops the slash after `root`, so "<root>/film.mov" becomes "film.mov".
        std::string path = f.path.starts_with(root) ? f.path.substr(root.size() + 1) : f.path;
        out.push_back(f.error.empty() ? path : path + ": " + f.error);
    }
    return out;
}

}  // namespace

TEST(ExpandSources, FoldersGiveTheirVideosOneLevelDeepByNameAndTheRestSaysWhy) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "season" / "extras");
    writeFile(dir.path() / "season" / "E02.mkv", "x");
    writeFile(dir.path() / "season" / "E01.MP4", "x");  // extensions compare without case
    writeFile(dir.path() / "season" / "E10.avi", "x");
    writeFile(dir.path() / "season" / "cover.jpg", "x");
    writeFile(dir.path() / "season" / "extras" / "making-of.mkv", "x");       // one level only
    std::filesystem::create_directories(dir.path() / "season" / "fake.mkv");  // a folder named like a video
    // The target is written a few lines further down; a link may be made before its target exists.
    std::filesystem::create_symlink(dir.path() / "film.mov", dir.path() / "season" / "link.webm");
    std::filesystem::create_directories(dir.path() / "photos");
    writeFile(dir.path() / "photos" / "a.png", "x");
    writeFile(dir.path() / "film.mov", "x");
    writeFile(dir.path() / "notes.txt", "x");
    writeFile(dir.path() / "noext", "x");

    // Results keep the order of these arguments, with a folder's videos put in its place and
    // sorted by name. A folder without videos still gives one entry, so nothing that was picked
    // vanishes silently.
    auto files = expandSources(
        {dir / "film.mov", dir / "season", dir / "notes.txt", dir / "photos", dir / "noext", dir / "gone.mkv"});
    EXPECT_EQ(described(files, dir.path().string()), (std::vector<std::string>{
                                                         "film.mov",
                                                         "season/E01.MP4",
                                                         "season/E02.mkv",
                                                         "season/E10.avi",
                                                         "season/link.webm",
                                                         "notes.txt: not a video file",
                                                         "photos: no video files in this folder",
                                                         "noext: not a video file",
                                                         "gone.mkv: no such file or folder",
                                                     }));
}

TEST(ClassifyPath, SaysWhatAPathIsByLookingAtIt) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "season.mkv");  // a folder named like a video
    writeFile(dir.path() / "film.MOV", "x");
    writeFile(dir.path() / "notes.txt", "x");
    std::filesystem::create_symlink(dir.path() / "film.MOV", dir.path() / "link.webm");
    // Its target is never created. The link itself exists, but classifying follows it and so
    // reports "missing".
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling.mkv");
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"film.MOV", "video"},      {"link.webm", "video"},      {"season.mkv", "folder"},       {"notes.txt", "other"},
        {"missing.mkv", "missing"}, {"dangling.mkv", "missing"}, {"notes.txt/x.mkv", "missing"},
    };
    // "notes.txt/x.mkv" goes through a plain file as if it were a folder; that too counts as
    // missing. The case's name is printed on failure, since all the cases share this line.
    for (const auto& [name, kind] : cases) EXPECT_EQ(kindName(classifyPath(dir / name)), kind) << name;
}
