// The shared helpers other tests lean on: a wrong box walker would pass files with the index
// at the end; a TempDir that cannot remove its folder fills /tmp.
#include "support/mp4_boxes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

namespace vidmora::testsupport {
namespace {

namespace fs = std::filesystem;
using Boxes = std::vector<std::string>;

// Highest byte first, the order MP4 headers use: be(12, 4) gives 00 00 00 0C.
std::string be(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}
// The size counts its own 4 bytes and the 4 of the type, so box("ftyp", "isom") starts with 12.
std::string box(std::string_view type, std::string_view payload) {
    return be(8 + payload.size(), 4) + std::string(type) + std::string(payload);
}
// A 32-bit size of 1 defers to the 8 bytes after the type, so the header takes 16 bytes and a
// 4-byte payload gives a size of 20.
std::string largeBox(std::string_view type, std::string_view payload) {
    return be(1, 4) + std::string(type) + be(16 + payload.size(), 8) + std::string(payload);
}

// Payloads that spell moov catch a walker that searches for text instead of jumping by size. Two
// malformed cases put a well-formed moov after a bad size, and it must not be listed: 4 is below
// the 8-byte header, and a 64-bit size of 8 is below 16.
TEST(Mp4TopLevelBoxes, WalksSizeHeadersNotBytes) {
    const struct {
        const char* what;
        std::string data;
        Boxes expected;
    } cases[] = {
        {"plain", box("ftyp", "isom") + box("moov", "") + box("mdat", "xyz"), {"ftyp", "moov", "mdat"}},
        {"payload spelling a box type",
         box("ftyp", "isom") + box("mdat", "....moov....") + box("moov", ""),
         {"ftyp", "mdat", "moov"}},
        {"64-bit size", box("ftyp", "") + largeBox("mdat", "moov") + box("moov", ""), {"ftyp", "mdat", "moov"}},
        {"size 0 runs to the end", box("ftyp", "") + be(0, 4) + "mdat" + box("moov", ""), {"ftyp", "mdat"}},
        {"truncated last box", box("ftyp", "") + be(100, 4) + "moov" + "abc", {"ftyp", "moov"}},
        {"size below its header", box("ftyp", "") + be(4, 4) + "free" + box("moov", ""), {"ftyp", "free"}},
        {"64-bit size below its header",
         box("ftyp", "") + be(1, 4) + "free" + be(8, 8) + box("moov", ""),
         {"ftyp", "free"}},
        {"64-bit header cut short", box("ftyp", "") + be(1, 4) + "mdat" + "abc", {"ftyp", "mdat"}},
        {"trailing bytes shorter than a header", box("ftyp", "") + "abc", {"ftyp"}},
        {"empty", "", {}},
    };
    // EXPECT lets the remaining cases run after a failure, and what tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(mp4TopLevelBoxes(c.data), c.expected) << c.what;
}

TEST(Mp4TopLevelBoxes, ReadsAFile) {
    TempDir dir;
    writeFile(dir / "a.mp4", box("ftyp", "") + box("moov", ""));
    EXPECT_EQ(mp4TopLevelBoxesOfFile(dir / "a.mp4"), (Boxes{"ftyp", "moov"}));
    // A missing file must give an empty list, not an exception.
    EXPECT_EQ(mp4TopLevelBoxesOfFile(dir / "missing.mp4"), Boxes{});
}

TEST(TempDir, RemovesEverythingEvenFoldersLeftWithoutPermissions) {
    fs::path kept;
    {
        TempDir dir;
        kept = dir.path();
        EXPECT_EQ(fs::canonical(kept), kept);
        fs::create_directories(kept / "a/b");
        writeFile(kept / "a/b/file", "x", 0400);
        // The inner folder goes first: once a is closed, an ordinary user can no longer reach b
        // through it.
        fs::permissions(kept / "a/b", fs::perms::none);
        fs::permissions(kept / "a", fs::perms::none);
    }
    // The inner scope has ended, so the destructor has run; kept is a copy that outlives it.
    EXPECT_FALSE(fs::exists(kept));
}

TEST(WriteFile, RefusesQuietFailure) {
    TempDir dir;
    // writeFile creates no parent folders, so the open fails.
    EXPECT_THROW(writeFile(dir / "no/such/folder/file", "x"), std::runtime_error);
    writeFile(dir / "script", "#!/bin/sh\n", 0755);
    EXPECT_EQ(fs::status(dir.path() / "script").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(readFile(dir / "script"), "#!/bin/sh\n");
}

}  // namespace
}  // namespace vidmora::testsupport
