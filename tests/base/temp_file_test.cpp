/*
 * Checks how a finished file gets its final name without overwriting what is already there. The
 * move functions say whether the name was free, and PendingFile builds on the same promise:
 * content is written to its own path(), then commit() gives it a free name or replace() overwrites
 * on purpose. Tests list the whole folder afterwards, so a hidden file left behind would show.
 */
#include "base/temp_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace vidmora {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Hidden files are listed too. Sorted because directory_iterator gives entries in no fixed order.
std::vector<std::string> names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Both ways of moving, over every kind of name a file can hold: whatever is there stays.
TEST(MoveUnlessTaken, NeverReplacesWhatHoldsTheName) {
    struct Case {
        const char* what;
        void (*prepare)(const TempDir& dir);
        bool moved;
        std::string contentAfter;  // of the name, when a file holds it
    } cases[] = {
        {"free name", [](const TempDir&) {}, true, "ours"},
        {"a file", [](const TempDir& d) { writeFile(d / "to", "theirs"); }, false, "theirs"},
        {"a dangling link", [](const TempDir& d) { ASSERT_EQ(::symlink("nowhere", (d / "to").c_str()), 0); }, false,
         ""},
        {"a folder", [](const TempDir& d) { std::filesystem::create_directory(d / "to"); }, false, ""},
    };
    // Both functions have the same signature, so one table covers them through a pointer.
    for (auto* move : {&moveUnlessTaken, &linkUnlessTaken}) {
        for (const Case& c : cases) {
            TempDir dir;
            writeFile(dir / "from", "ours");
            c.prepare(dir);
            auto moved = (*move)(dir / "from", dir / "to");
            // A taken name is no error: the call succeeds and its value is false. Errors are for
            // moves that could not be tried properly, such as a missing source.
            ASSERT_TRUE(moved) << c.what << ": " << moved.error().message();
            EXPECT_EQ(*moved, c.moved) << c.what;
            EXPECT_EQ(std::filesystem::exists(dir / "from"), !c.moved)
                << c.what << ": the source is moved, never copied";
            // The dangling link and the folder have no content to read.
            if (!c.contentAfter.empty()) {
                EXPECT_EQ(readFile(dir / "to"), c.contentAfter) << c.what;
            }
        }
    }
}

TEST(MoveUnlessTaken, AMissingSourceIsAnErrorNamingBothPaths) {
    TempDir dir;
    auto moved = moveUnlessTaken(dir / "gone", dir / "to");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "rename " + (dir / "gone") + " " + (dir / "to") + ": No such file or directory");
}

TEST(PendingFile, CommitTakesTheFirstFreeCandidateAndNeverReplaces) {
    TempDir dir;
    writeFile(dir / "a.mp4", "user's");
    writeFile(dir / "a (2).mp4", "user's too");
    const std::vector<std::string> candidates = {dir / "a.mp4", dir / "a (2).mp4", dir / "a (3).mp4"};
    // Returns an empty name once the candidates run out, so commit() gets an end to its search:
    // index 3 is past the three names.
    auto nameFor = [&](std::size_t i) { return i < candidates.size() ? candidates[i] : std::string(); };

    auto pending = PendingFile::create(dir / "a.mp4");
    ASSERT_TRUE(pending);
    writeFile(pending->path(), "result");
    ASSERT_TRUE(pending->commit(nameFor));
    // Differs from the name given to create(), so callers have to ask for the final path after
    // commit().
    EXPECT_EQ(pending->finalPath(), dir / "a (3).mp4");
    EXPECT_EQ(readFile(dir / "a (3).mp4"), "result");
    EXPECT_EQ(readFile(dir / "a.mp4"), "user's");
    EXPECT_EQ(readFile(dir / "a (2).mp4"), "user's too");

    // Every candidate taken (and, without candidates, its own name taken): it fails, nothing
    // is replaced and its hidden file goes with it.
    for (bool withCandidates : {true, false}) {
        {
            // The inner block destroys the object before the folder is listed, as its hidden file
            // goes only then.
            auto again = PendingFile::create(dir / "a.mp4");
            ASSERT_TRUE(again);
            auto committed = withCandidates ? again->commit(nameFor) : again->commit();
            ASSERT_FALSE(committed);
            EXPECT_TRUE(committed.error().is(std::errc::file_exists)) << committed.error().message();
        }
        // "a (2).mp4" sorts before "a.mp4" because a space comes before a dot.
        EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a (2).mp4", "a (3).mp4", "a.mp4"}));
    }
}

TEST(PendingFile, ReplaceIsForRecordsThatMayBeRewritten) {
    TempDir dir;
    writeFile(dir / "record", "old");
    auto pending = PendingFile::create(dir / "record");
    ASSERT_TRUE(pending);
    writeFile(pending->path(), "new");
    // Unlike commit(), it takes the name although a file holds it, and leaves no second file
    // behind.
    ASSERT_TRUE(pending->replace());
    EXPECT_EQ(readFile(dir / "record"), "new");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"record"});
}

}  // namespace
}  // namespace vidmora
