/*
 * Checks how a source path becomes output paths and tool arguments. The name helpers are tested on
 * text alone, while most output tests put real files and links in a temporary folder, because two
 * names can lead to one file. The rule they hold to is that the source is not written over: a
 * clashing name gets the _converted suffix, and if that name leads to the source too, the call
 * fails.
 */
#include "converter/file_names.h"
#include "converter/conversion.h"

#include "fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(OutputPaths, NamedFromBaseOrFromSource) {
    TempDir dir;
    auto p = conv::decideOutputPaths("/v/clip.final.mkv", dir.path(), "");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->videoPath, dir / "clip.final.mp4");
    EXPECT_EQ(p->vttPath, dir / "clip.final.vtt");

    // The folder sub is never created, so the /.. after it has to fold away without it.
    p = conv::decideOutputPaths("/v/in.mkv", dir.path().string() + "/sub/..", "named");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->videoPath, dir / "named.mp4");
}

TEST(OutputPaths, NeverTheSourceItself) {
    TempDir dir;
    fixtures::writeFile(dir / "a.mp4", "source");
    fixtures::writeFile(dir / "b.mkv", "source");
    ::link((dir / "b.mkv").c_str(), (dir / "b.mp4").c_str());

    struct Case {
        std::string input, outDir, base, video, vtt;
    } cases[] = {
        // Same path as text (the file need not even exist for this).
        {dir / "a.mp4", dir.path(), "a", dir / "a_converted.mp4", dir / "a_converted.vtt"},
        {"/nowhere/x.mp4", "/nowhere/", "", "/nowhere/x_converted.mp4", "/nowhere/x_converted.vtt"},
        // Same file through a hard link: the MP4 name would write into the source.
        {dir / "b.mkv", dir.path(), "b", dir / "b_converted.mp4", dir / "b_converted.vtt"},
        // A different existing file is simply overwritten.
        {dir / "b.mkv", dir.path(), "a", dir / "a.mp4", dir / "a.vtt"},
    };
    // The suffix goes on both outputs even if only the MP4 name clashes, so the pair keeps one
    // base name.
    for (const auto& c : cases) {
        auto p = conv::decideOutputPaths(c.input, c.outDir, c.base);
        ASSERT_TRUE(p) << c.input;
        EXPECT_EQ(p->videoPath, c.video) << c.input;
        EXPECT_EQ(p->vttPath, c.vtt) << c.input;
    }
}

TEST(OutputPaths, RelativeSourceMatchesAbsoluteOutput) {
    TempDir dir;
    fixtures::writeFile(dir / "r.mp4", "source");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    auto p = conv::decideOutputPaths("r.mp4", dir.path(), "");
    // The working directory belongs to the whole process. It is restored before the result is
    // checked, since a failed ASSERT returns at once and would leave later tests in this temporary
    // folder.
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->videoPath, dir / "r_converted.mp4");
}

TEST(OutputPaths, RefusesWhenTheSuffixedNameIsAlsoTheSource) {
    TempDir dir;
    fixtures::writeFile(dir / "c.mp4", "precious");
    // Now both candidates, c.mp4 and c_converted.mp4, lead to the source, which leaves no name to
    // fall back on.
    ASSERT_EQ(::symlink((dir / "c.mp4").c_str(), (dir / "c_converted.mp4").c_str()), 0);
    auto p = conv::decideOutputPaths(dir / "c.mp4", dir.path(), "c");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "output path: \"" + (dir / "c_converted.mp4") + "\" is the source file itself");
}
