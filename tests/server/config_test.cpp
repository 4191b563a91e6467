/*
 * Checks how the server's settings find their place on disk, survive a save and a load, and fall
 * back to defaults when the file is bad. The save and load tests work inside a temporary home
 * folder, where one JSON file is the state that SaveConfig and LoadConfig share. A failed save
 * comes back as an error value, while a failed load still returns a usable Config and tells of the
 * trouble in the log, so the load tests capture log lines as well. The media folder check stands
 * apart and works on real files in a folder of its own.
 */
#include "server/config.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace vidmora::server {
namespace {

using test::LogCapture;
using test::TempHome;

// One environment and the outcome it must give. A variable left out of env counts as unset, which
// is a different input from one set to an empty string.
struct PathCase {
    const char* label;
    Platform platform;
    std::map<std::string, std::string> env;
    const char* expected;  // path, or the error text
    bool isError;
};

TEST(ConfigPath, FollowsThePlatformRulesForTheUserConfigFolder) {
    const PathCase cases[] = {
        {"linux xdg absolute",
         Platform::Linux,
         {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}},
         "/x/cfg/vidmora/server.json",
         false},
        {"linux xdg relative falls back",
         Platform::Linux,
         {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}},
         "/home/u/.config/vidmora/server.json",
         false},
        {"linux xdg empty falls back",
         Platform::Linux,
         {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
         "/home/u/.config/vidmora/server.json",
         false},
        {"linux no home", Platform::Linux, {}, "$HOME is not defined", true},
        {"linux empty home", Platform::Linux, {{"HOME", ""}}, "$HOME is not defined", true},
        {"linux relative xdg and no home", Platform::Linux, {{"XDG_CONFIG_HOME", "cfg"}}, "$HOME is not defined", true},
        {"macos",
         Platform::MacOS,
         {{"HOME", "/Users/u"}, {"XDG_CONFIG_HOME", "/x"}},
         "/Users/u/Library/Application Support/vidmora/server.json",
         false},
        {"macos no home", Platform::MacOS, {{"XDG_CONFIG_HOME", "/x"}}, "$HOME is not defined", true},
    };
    for (const auto& c : cases) {
        // The lookup reads the case's map and not the process environment, so the machine running
        // the test cannot change the result. An absent name gives nullopt, a name set to "" gives
        // an empty string.
        EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        auto path = configFilePath(c.platform, env);
        if (c.isError) {
            // ASSERT and not EXPECT, because the next line calls error(), which has a meaning only
            // when the result holds no path.
            ASSERT_FALSE(path) << c.label;
            EXPECT_EQ(path.error().message(), c.expected) << c.label;
        } else {
            // The text after << is evaluated only when the assertion fails, so error() is not
            // touched on a good path.
            ASSERT_TRUE(path) << c.label << ": " << path.error().message();
            EXPECT_EQ(*path, c.expected) << c.label;
        }
    }
}

TEST(SaveConfig, WritesFourLinesWithHtmlSafeEscapesAndNoFinalLineFeed) {
    TempHome home;
    // With a mask of zero the permission bits found below are exactly those SaveConfig asked for.
    // Under a usual mask of 022 a file created with 0666 would also show 0644 and the check would
    // prove less. The old mask returns before the first ASSERT, which may leave the test early.
    const mode_t oldMask = ::umask(0);
    auto saved = SaveConfig(Config{8765, "/media/Tom & Jerry <best>\u2028"});
    ::umask(oldMask);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(test::readFile(home.settingsFile()),
              "{\n  \"port\": 8765,\n  \"media_folder\": \"/media/Tom \\u0026 Jerry \\u003cbest\\u003e\\u2028\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(home.settingsFile().c_str(), &st), 0);
    // st_mode also carries the file type, so the mask 0777 keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(home.settingsFile().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // Nothing is validated, and an empty folder is still written; the longer file is truncated.
    ASSERT_TRUE(SaveConfig(Config{-3, ""}));
    // Comparing the whole content proves the truncation: a leftover tail of the longer first file
    // would show after the closing brace.
    EXPECT_EQ(test::readFile(home.settingsFile()), "{\n  \"port\": -3,\n  \"media_folder\": \"\"\n}");
}

TEST(SaveConfig, FailsWhenTheSettingsFolderCannotBeMade) {
    TempHome home;
    // A plain file takes the name .config, so no folder can be created beneath it.
    test::writeFile(home.home() / ".config", "a file where the folder should be");
    auto saved = SaveConfig(Config{8765, "/m"});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message().find("not a directory"), std::string::npos) << saved.error().message();
}

// The port and folder are what LoadConfig must return even when parseError is true. parseError
// decides whether one log line or none is expected.
struct LoadCase {
    const char* label;
    const char* text;
    std::int64_t port;
    const char* folder;
    bool parseError;
};

TEST(LoadConfig, ReadsStrictlyAndFallsBackToDefaults) {
    // A port of zero or below is quietly replaced by 8765, while 70000 is kept, since loading sets
    // no upper limit short of int64. A value of the wrong type or broken syntax drops the whole
    // file: {"media_folder": "/m", "port": "x"} yields an empty folder although "/m" was read
    // before the fault.
    const LoadCase cases[] = {
        {"empty object", "{}", 8765, "", false},
        {"saved values", R"({"port": 9000, "media_folder": "/srv/media"})", 9000, "/srv/media", false},
        {"negative port", R"({"port": -5})", 8765, "", false},
        {"zero port", R"({"port": 0, "media_folder": "/m"})", 8765, "/m", false},
        {"minus zero", R"({"port": -0})", 8765, "", false},
        {"port above 65535 kept", R"({"port": 70000})", 70000, "", false},
        {"int64 max", R"({"port": 9223372036854775807})", 9223372036854775807, "", false},
        {"int64 min", R"({"port": -9223372036854775808})", 8765, "", false},
        {"keys ignore case", R"({"Port": 9001, "MEDIA_FOLDER": "/M"})", 9001, "/M", false},
        {"later duplicate wins", R"({"port": 1, "media_folder": "/a", "PORT": 2, "Media_Folder": "/b"})", 2, "/b",
         false},
        {"null leaves defaults", R"({"port": null, "media_folder": null})", 8765, "", false},
        {"other keys ignored", R"({"x": {"port": "no"}, "y": [1, "a", null], "port": 9002})", 9002, "", false},
        {"spaces kept", R"({"media_folder": "  /m  "})", 8765, "  /m  ", false},
        {"escaped text", R"({"media_folder": "/a\u0026b\"c"})", 8765, "/a&b\"c", false},
        {"port as string", R"({"port": "8765", "media_folder": "/m"})", 8765, "", true},
        {"port with fraction", R"({"port": 8765.5, "media_folder": "/m"})", 8765, "", true},
        {"port written 8765.0", R"({"port": 8765.0})", 8765, "", true},
        {"port with exponent", R"({"port": 1e3})", 8765, "", true},
        {"port beyond int64", R"({"port": 9223372036854775808})", 8765, "", true},
        {"port far below int64", R"({"port": -9223372036854775809})", 8765, "", true},
        {"port as bool", R"({"port": true})", 8765, "", true},
        {"port as object", R"({"port": {}})", 8765, "", true},
        {"folder as number", R"({"media_folder": 5})", 8765, "", true},
        {"folder as array", R"({"media_folder": ["/m"]})", 8765, "", true},
        {"folder read before the faulty value is dropped", R"({"media_folder": "/m", "port": "x"})", 8765, "", true},
        {"top-level array", R"([{"port": 1}])", 8765, "", true},
        {"top-level string", R"("port")", 8765, "", true},
        {"top-level null", "null", 8765, "", true},
        {"trailing garbage", R"({"port": 9000} x)", 8765, "", true},
        {"two objects", R"({"port": 9000}{"port": 1})", 8765, "", true},
        {"truncated", R"({"port": 90)", 8765, "", true},
        {"empty file", "", 8765, "", true},
        {"comment", "{/* c */}", 8765, "", true},
        {"invalid utf-8", "{\"media_folder\": \"\xff\"}", 8765, "", true},
    };
    for (const auto& c : cases) {
        // A fresh home and a fresh capture for each case keep one case's file and log lines out of
        // the next.
        TempHome home;
        home.writeSettings(c.text);
        LogCapture log;
        Config config = LoadConfig();
        EXPECT_EQ(config.Port, c.port) << c.label;
        EXPECT_EQ(config.MediaFolder, c.folder) << c.label;
        auto lines = log.lines();
        if (c.parseError) {
            // Stops here on a wrong count, because lines[0] below needs at least one line.
            ASSERT_EQ(lines.size(), 1u) << c.label;
            EXPECT_TRUE(lines[0].starts_with("[server] parse config: ")) << c.label << ": " << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.label << ": " << log.text();
        }
    }
}

TEST(LoadConfig, MissingFileGivesDefaultsSilentlyAndCreatesTheFolder) {
    TempHome home;
    LogCapture log;
    // No settings were written, so the file is absent. That counts as a normal first run and not
    // as a failure, hence the empty log.
    Config config = LoadConfig();
    EXPECT_EQ(config.Port, 8765);
    EXPECT_EQ(config.MediaFolder, "");
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(std::filesystem::is_directory(home.settingsFile().parent_path()));
}

TEST(LoadConfig, UnreadableSettingsLogOncePerCall) {
    TempHome home;
    // The path exists but cannot be read as a file, which sets this case apart from a missing one
    // and must be logged.
    std::filesystem::create_directories(home.settingsFile());  // a folder in the file's place
    LogCapture log;
    EXPECT_EQ(LoadConfig().Port, 8765);
    EXPECT_EQ(LoadConfig().MediaFolder, "");
    auto lines = log.lines();
    // Two calls give two lines: the failure is neither remembered nor reported just once.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[server] load config: read " + home.settingsFile().string() + ": is a directory");
}

TEST(LoadConfig, NoHomeLogsTheConfigPathError) {
    TempHome home;
    ::unsetenv("HOME");
    LogCapture log;
    EXPECT_EQ(LoadConfig().Port, 8765);
    // Comparing the whole list also shows that no read or parse error follows once the path is
    // unknown.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[server] config path: $HOME is not defined"});
}

TEST(LoadConfig, HugeGarbageFileGivesDefaults) {
    TempHome home;
    // 8 << 20 is 8,388,608 letters. The closing quote is missing, so the fault shows only at the
    // very end, and none of the long text may reach MediaFolder.
    home.writeSettings("{\"media_folder\": \"" + std::string(8 << 20, 'a'));  // never closed
    LogCapture log;
    EXPECT_EQ(LoadConfig().MediaFolder, "");
    ASSERT_EQ(log.lines().size(), 1u);
}

TEST(Config, SavedValuesReadBack) {
    TempHome home;
    ASSERT_TRUE(SaveConfig(Config{9100, " /srv/Tom & Jerry "}));
    Config config = LoadConfig();
    EXPECT_EQ(config.Port, 9100);
    EXPECT_EQ(config.MediaFolder, " /srv/Tom & Jerry ");
    // Saving accepts 0 as it is and loading turns it into 8765, so a port that is not positive
    // does not survive the round trip.
    ASSERT_TRUE(SaveConfig(Config{0, "/m"}));
    EXPECT_EQ(LoadConfig().Port, 8765);
}

TEST(CheckMediaFolder, RefusesWhatCannotBeServedWithAReasonForPeople) {
    testsupport::TempDir dir;
    const std::string folder = dir / "Videos";
    ::mkdir(folder.c_str(), 0755);
    testsupport::writeFile(dir.path() / "clip.mp4", "x");
    const std::string link = dir / "link";
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
    // The link passes because it leads to a folder. A path that runs through a plain file,
    // clip.mp4/sub, is reported as missing, while clip.mp4 itself is reported as not a folder.
    const struct {
        std::string folder;
        std::string error;  // "" when accepted
    } cases[] = {
        {"", ""},  // nothing shared
        {folder, ""},
        {link, ""},
        {dir / "missing", "The folder " + dir / "missing" + " does not exist"},
        {dir / "clip.mp4/sub", "The folder " + dir / "clip.mp4/sub" + " does not exist"},
        {dir / "clip.mp4", dir / "clip.mp4" + " is not a folder"},
        {"Videos", "The media folder must be a full path, not Videos"},
    };
    for (const auto& c : cases) {
        auto checked = CheckMediaFolder(c.folder);
        // Success is mapped to "", so one comparison covers both accepted and refused folders.
        EXPECT_EQ(checked ? "" : checked.error().message(), c.error) << c.folder;
    }
    // Root reads every folder, so the refusal of an unreadable one shows only to others.
    if (::geteuid() != 0) {
        ::chmod(folder.c_str(), 0);
        // With mode 0 the folder still exists and is still a folder, so it is the reading that
        // must fail here.
        auto checked = CheckMediaFolder(folder);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), "The folder " + folder + " cannot be read: Permission denied");
    }
}

}  // namespace
}  // namespace vidmora::server
