// The window-free parts: dropped URI lists, dialog filters, empty contexts.
#include "shell/file_filters.h"
#include "shell/runtime.h"
#include "shell/uri_list.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace vidmora::shell {
namespace {

TEST(PathsFromUriList, KeepsLocalFilesOnlyAndDecodesThem) {
    // Entries end in CRLF or a bare LF, and the last has no line end at all; all three forms have
    // to split correctly.
    std::string list =
        "# copied from a file manager\r\n"
        "file:///home/u/My%20Movie%20%C3%A9.mkv\r\n"
        "FILE:///tmp/upper.mp4\r\n"
        "file://localhost/tmp/local.mp4\n"
        "file://otherhost/tmp/remote.mp4\r\n"
        "https://example.com/video.mp4\r\n"
        "file:///tmp/nul%00.mp4\r\n"
        "file:///tmp/bad%zzescape.mp4\r\n"
        "file:///tmp/100%25.mp4\r\n"
        "\r\n"
        "file:///tmp/last.mp4";
    // The scheme matches in either case, and a host may be empty or localhost. An entry whose
    // escapes decode to NUL or are malformed, as in %00 and %zz, is dropped whole, while %25
    // becomes a plain percent sign.
    std::vector<std::string> expected = {"/home/u/My Movie é.mkv", "/tmp/upper.mp4", "/tmp/local.mp4", "/tmp/100%.mp4",
                                         "/tmp/last.mp4"};
    EXPECT_EQ(pathsFromUriList(list), expected);
    EXPECT_TRUE(pathsFromUriList("").empty());
}

TEST(FilterGlobs, MatchExtensionsInEitherCase) {
    using V = std::vector<std::string>;
    // Letters become two-case brackets and digits stay as they are, so mp4 turns into [mM][pP]4.
    EXPECT_EQ(filterGlobs("*.mp4;*.MKV"), (V{"*.[mM][pP]4", "*.[mM][kK][vV]"}));
    // Reduced to a bare star so that names without a dot match too.
    EXPECT_EQ(filterGlobs("*.*"), (V{"*"}));
    // Spaces around a pattern are trimmed, the empty entry between semicolons is skipped, and a
    // bracket set already present passes through unchanged.
    EXPECT_EQ(filterGlobs(" *.mpg ; ;*.[ab]"), (V{"*.[mM][pP][gG]", "*.[ab]"}));
    EXPECT_TRUE(filterGlobs("").empty());
}

TEST(EmptyContext, ServicesRefuseWithALogLineInsteadOfStopping) {
    // Installed before the calls, since it collects just what is logged while it lives.
    vidmora::testsupport::LogCapture capture;
    Context empty;
    Result<std::string> file = OpenFileDialog(empty, {"Select Video File", {}});
    Result<std::string> folder = OpenDirectoryDialog(empty, "Select Output Folder");
    EventsEmit(empty, "conversion:progress", 50);
    const std::string log = capture.text();

    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "open-file dialog: no shell context");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "folder dialog: no shell context");
    EXPECT_NE(log.find("[shell] open-file dialog refused: no shell context"), std::string::npos) << log;
    EXPECT_NE(log.find("[shell] folder dialog refused: no shell context"), std::string::npos) << log;
    EXPECT_NE(log.find("[shell] event conversion:progress dropped: no shell context"), std::string::npos) << log;
}

}  // namespace
}  // namespace vidmora::shell
