#include "converter/file_names.h"
#include "converter/output_names.h"

#include "fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace conv = vidmora::converter;
using fixtures::TempDir;

TEST(Paths, NameParts) {
    struct Case {
        std::string path, base, dir;
    } cases[] = {
        {"/v/Holiday.2019.mkv", "Holiday.2019", "/v"},
        {"/v/clip", "clip", "/v"},
        {"/v/.hidden", "", "/v"},
        {"movie.mkv", "movie", "."},
        {"/v.d/clip", "clip", "/v.d"},  // a dot in a folder name is no extension
        {"/v/clip.final.mkv", "clip.final", "/v"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conv::baseWithoutExtension(c.path), c.base) << c.path;
        EXPECT_EQ(conv::dirName(c.path), c.dir) << c.path;
    }
}

// A leading ./ makes the text plainly a path. Without it ffmpeg would take -y.mkv for an option
// and the concat before the colon for a protocol.
TEST(Paths, ToolArgumentsCannotBeReadAsOptionsOrProtocols) {
    EXPECT_EQ(conv::toolPathArg("/v/in.mkv"), "/v/in.mkv");
    EXPECT_EQ(conv::toolPathArg("-y.mkv"), "./-y.mkv");
    EXPECT_EQ(conv::toolPathArg("concat:a.mkv|b.mkv"), "./concat:a.mkv|b.mkv");
}

// Where a source's results go, and under which stem, given what the folder already holds and
// what other results were promised.
TEST(OutputNames, TheFirstStemFreeForBothFiles) {
    TempDir dir;
    const std::string d = dir.path();
    fixtures::writeFile(dir / "a.mp4", "source");
    fixtures::writeFile(dir / "b.mkv", "source");
    ASSERT_EQ(::link((dir / "b.mkv").c_str(), (dir / "b.mp4").c_str()), 0);
    fixtures::writeFile(dir / "c.mp4", "source");
    ASSERT_EQ(::symlink((dir / "c.mp4").c_str(), (dir / "c_converted.mp4").c_str()), 0);
    fixtures::writeFile(dir / "mp4only.mp4", "user's");
    fixtures::writeFile(dir / "vttonly.vtt", "user's");
    fixtures::writeFile(dir / "both.mp4", "user's");
    fixtures::writeFile(dir / "both.vtt", "user's");
    fixtures::writeFile(dir / "both (2).vtt", "user's");
    ASSERT_EQ(::symlink("gone", (dir / "dangling.vtt").c_str()), 0);

    struct Case {
        std::string input, outputDir, base;
        std::vector<std::string> reserved;  // stems promised to other results in d
        std::string video;                  // the vtt is the same stem's
    } cases[] = {
        {"/v/clip.final.mkv", d, "", {}, "clip.final.mp4"},
        {"/v/in.mkv", d + "/sub/..", "named", {}, "named.mp4"},
        // The source itself: by path (it need not even exist), through a hard link, and when
        // the "_converted" name is a link to the source (taken like any other file).
        {dir / "a.mp4", d, "", {}, "a_converted.mp4"},
        {dir / "b.mkv", d, "", {}, "b_converted.mp4"},
        {dir / "c.mp4", d, "", {}, "c_converted (2).mp4"},
        // A person's own files, either of the pair or both, even a dangling link.
        {"/v/mp4only.mkv", d, "", {}, "mp4only (2).mp4"},
        {"/v/vttonly.mkv", d, "", {}, "vttonly (2).mp4"},
        {"/v/both.mkv", d, "", {}, "both (3).mp4"},
        {"/v/dangling.mkv", d, "", {}, "dangling (2).mp4"},
        // Promised to other results: skipped like files on disk, in this folder only.
        {"/v/trip.avi", d, "", {"trip"}, "trip (2).mp4"},
        {"/v/mp4only.avi", d, "", {"mp4only (2)", "mp4only (3)"}, "mp4only (4).mp4"},
        {"/v/trip.avi", d + "/other", "", {"trip"}, "trip.mp4"},
    };
    for (const Case& c : cases) {
        auto reserved = [&](const conv::OutputNames& n) {
            return n.dir == d && std::ranges::find(c.reserved, n.stem()) != c.reserved.end();
        };
        auto names = conv::chooseOutputNames(c.input, c.outputDir, c.base, reserved);
        ASSERT_TRUE(names) << c.input << ": " << names.error().message();
        const std::string folder = c.outputDir.ends_with("other") ? c.outputDir : d;
        EXPECT_EQ(names->videoPath(), folder + "/" + c.video) << c.input;
        EXPECT_EQ(names->vttPath(), folder + "/" + c.video.substr(0, c.video.size() - 4) + ".vtt") << c.input;
    }
    EXPECT_EQ(fixtures::readFile(dir / "c.mp4"), "source");
}

TEST(OutputNames, WithoutAFolderBesideTheSource) {
    auto names = conv::chooseOutputNames("/nowhere/x.mp4", "");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->videoPath(), "/nowhere/x_converted.mp4");
    EXPECT_EQ(conv::outputFolderFor("movie.mkv", ""), ".");
    EXPECT_EQ(conv::outputFolderFor("/v/movie.mkv", "/out/./a/"), "/out/a");
}

// One batch (or one command) of sources with one stem, the same source among them twice: each
// gets a stem of its own, in order.
TEST(OutputNames, ABatchWithOneStemGetsOneStemEach) {
    TempDir dir;
    fixtures::writeFile(dir / "trip (2).vtt", "user's");
    std::vector<conv::OutputNames> given;
    auto reserved = [&](const conv::OutputNames& n) { return std::ranges::find(given, n) != given.end(); };
    std::vector<std::string> stems;
    for (const char* source : {"/v/trip.mkv", "/w/trip.avi", "/v/trip.mkv", "/v/trip"}) {
        auto names = conv::chooseOutputNames(source, dir.path(), "", reserved);
        ASSERT_TRUE(names) << source;
        given.push_back(*names);
        stems.push_back(names->stem());
    }
    EXPECT_EQ(stems, (std::vector<std::string>{"trip", "trip (3)", "trip (4)", "trip (5)"}));
}

// Names taken between the choice and the end of the run: the results move on to the next stem
// free for both, and nothing that was there is replaced.
TEST(OutputNames, CommitMovesOnWhenANameWasTakenMeanwhile) {
    struct Case {
        const char* what;
        std::vector<std::string> takenMeanwhile;
        bool subtitles;
        std::string stem;
    } cases[] = {
        {"nothing taken", {}, true, "trip"},
        {"the mp4", {"trip.mp4"}, true, "trip (2)"},
        {"the vtt", {"trip.vtt"}, true, "trip (2)"},
        {"a vtt, though this run has none", {"trip.vtt"}, false, "trip (2)"},
        {"several", {"trip.mp4", "trip (2).vtt", "trip (3).mp4"}, true, "trip (4)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const conv::OutputNames names{dir.path(), "trip"};
        auto video = vidmora::PendingFile::create(names.videoPath());
        ASSERT_TRUE(video);
        fixtures::writeFile(video->path(), "video");
        std::optional<vidmora::PendingFile> vtt;
        if (c.subtitles) {
            auto made = vidmora::PendingFile::create(names.vttPath());
            ASSERT_TRUE(made);
            fixtures::writeFile(made->path(), "WEBVTT\n");
            vtt.emplace(std::move(*made));
        }
        for (const auto& name : c.takenMeanwhile) fixtures::writeFile(dir / name, "user's");

        auto committed = conv::commitResults(*video, vtt, names);
        ASSERT_TRUE(committed) << c.what << ": " << committed.error().message();
        EXPECT_EQ(committed->names.stem(), c.stem) << c.what;
        EXPECT_EQ(committed->subtitles, c.subtitles) << c.what;
        EXPECT_EQ(fixtures::readFile(committed->names.videoPath()), "video") << c.what;
        if (c.subtitles) {
            EXPECT_EQ(fixtures::readFile(committed->names.vttPath()), "WEBVTT\n") << c.what;
        }
        for (const auto& name : c.takenMeanwhile) EXPECT_EQ(fixtures::readFile(dir / name), "user's") << c.what;
        // Only the pair and what was there: no hidden file is left.
        EXPECT_EQ(fixtures::listDir(dir.path()).size(), c.takenMeanwhile.size() + (c.subtitles ? 2 : 1)) << c.what;
    }
}

TEST(OutputPaths, RelativeSourceMatchesAbsoluteOutput) {
    TempDir dir;
    fixtures::writeFile(dir / "r.mp4", "source");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    auto p = conv::chooseOutputNames("r.mp4", dir.path());
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->videoPath(), dir / "r_converted.mp4");
}
