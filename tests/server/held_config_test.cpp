// The settings the endpoints hold: read again when the file changes, logged once per broken
// version, nothing created, the --media override on top.
#include "server/held_config.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace vidmora::server {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TempHome;

// read(2) calls this process has made so far.
long readCalls() {
    std::ifstream in("/proc/self/io");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("syscr:")) return std::stol(line.substr(6));
    return -1;
}

TEST(HeldConfig, EveryVersionOfTheFileCountsFromTheNextCall) {
    TempHome home;
    EXPECT_EQ(currentConfig().MediaFolder, "");
    EXPECT_FALSE(std::filesystem::exists(home.settingsFile().parent_path())) << "nothing is created";

    // Edits in place in quick succession, of the same length, so two of them share a clock
    // tick and look alike by their times; and saves, which rename a new file in.
    for (int i = 0; i < 50; ++i) {
        const std::string folder = i % 2 ? "/media/one" : "/media/two";
        if (i % 5 == 0)
            ASSERT_TRUE(SaveConfig(Config{9000 + i, folder}));
        else
            home.writeSettings(encodeConfig(Config{9000 + i, folder}));
        const Config now = currentConfig();
        ASSERT_EQ(now.MediaFolder, folder) << "save " << i;
        ASSERT_EQ(now.Port, 9000 + i) << "save " << i;
    }
    std::filesystem::remove(home.settingsFile());
    EXPECT_EQ(currentConfig().MediaFolder, "");

    // Another home is another file.
    ASSERT_TRUE(SaveConfig(Config{9100, "/media/mine"}));
    TempHome other;
    EXPECT_EQ(currentConfig().MediaFolder, "");
}

TEST(HeldConfig, ABrokenFileGivesTheDefaultsAndIsLoggedOncePerVersion) {
    TempHome home;
    LogCapture log;
    home.writeSettings(R"({"port": "8080", "media_folder": "/m"})");
    for (int i = 0; i < 20; ++i) {
        const Config now = currentConfig();
        EXPECT_EQ(now.Port, kDefaultPort);
        EXPECT_EQ(now.MediaFolder, "");
    }
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_TRUE(log.lines()[0].starts_with("[server] parse config: ")) << log.text();

    ASSERT_TRUE(SaveConfig(Config{9100, "/m"}));
    EXPECT_EQ(currentConfig().MediaFolder, "/m");
    std::filesystem::remove(home.settingsFile());
    std::filesystem::create_directory(home.settingsFile());  // broken again, another way
    for (int i = 0; i < 20; ++i) EXPECT_EQ(currentConfig().MediaFolder, "");
    ASSERT_EQ(log.lines().size(), 2u) << log.text();
    EXPECT_EQ(log.lines()[1], "[server] load config: read " + home.settingsFile().string() + ": is a directory");

    ::unsetenv("HOME");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(currentConfig().MediaFolder, "");
    ASSERT_EQ(log.lines().size(), 3u) << log.text();
    EXPECT_EQ(log.lines()[2], "[server] config path: $HOME is not defined");
}

TEST(HeldConfig, AnUnchangedFileIsNotReadAgain) {
    TempHome home;
    ASSERT_TRUE(SaveConfig(Config{9100, "/media/settled"}));
    // Until the file's times are older than a clock tick can blur, each call reads it.
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(currentConfig().MediaFolder, "/media/settled");
    const long before = readCalls();
    ASSERT_GE(before, 0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(currentConfig().MediaFolder, "/media/settled");
    EXPECT_LT(readCalls() - before, 100) << "one read per call would be 1000 or more";

    ASSERT_TRUE(SaveConfig(Config{9100, "/media/changed"}));
    EXPECT_EQ(currentConfig().MediaFolder, "/media/changed");
}

TEST(HeldConfig, TheMediaOverrideWinsUntilItIsLifted) {
    TempHome home;
    ASSERT_TRUE(SaveConfig(Config{9100, "/media/saved"}));
    overrideMediaFolder("/media/given");
    EXPECT_EQ(currentConfig().MediaFolder, "/media/given");
    EXPECT_EQ(currentConfig().Port, 9100);
    ASSERT_TRUE(SaveConfig(Config{9200, "/media/saved-again"}));
    EXPECT_EQ(currentConfig().MediaFolder, "/media/given");
    EXPECT_EQ(currentConfig().Port, 9200);
    overrideMediaFolder(std::nullopt);
    EXPECT_EQ(currentConfig().MediaFolder, "/media/saved-again");
}

}  // namespace
}  // namespace vidmora::server
