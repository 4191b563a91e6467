#include "converter/bin.h"

#include "base/process.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

namespace conv = vidmora::converter;
using fixtures::TempDir;
using fixtures::writeFile;

namespace {

void makeDirs(const std::string& path) { std::filesystem::create_directories(path); }

// An app laid out like a bundle: Contents/MacOS/app, with tools placed by each test.
struct Bundle {
    TempDir root;
    std::string contents = root / "A.app/Contents";
    std::string exe = contents + "/MacOS/a";
    std::string resourcesBin = contents + "/Resources/bin";
    Bundle() {
        makeDirs(contents + "/MacOS");
        makeDirs(resourcesBin);
        makeDirs(contents + "/bin");
        writeFile(exe, "#!/bin/sh\n", 0755);
    }
};

std::map<std::string, std::string> parseLines(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Runs a program under a given PATH and gives its key=value lines.
std::map<std::string, std::string> runWithPath(const std::string& program, const std::string& pathVar) {
    auto run = vidmora::runChild({
        .program = "/usr/bin/env",
        .args = {"PATH=" + pathVar, program, "paths"},
        .stdoutMode = vidmora::OutputMode::Capture,
    });
    EXPECT_TRUE(run.status) << run.status.error().message();
    return parseLines(run.stdoutText);
}

}  // namespace

TEST(CandidateDirs, BundleResourcesThenBesideThenNeighbouringBin) {
    Bundle b;
    auto dirs = conv::candidateDirs(b.exe);
    EXPECT_EQ(dirs, (std::vector<std::string>{b.resourcesBin, b.contents + "/MacOS", b.contents + "/bin"}));
    EXPECT_TRUE(conv::candidateDirs("").empty());
}

TEST(CandidateDirs, FollowTheExecutableThroughSymlinks) {
    Bundle b;
    TempDir elsewhere;
    ASSERT_EQ(::symlink(b.exe.c_str(), (elsewhere / "link").c_str()), 0);
    EXPECT_EQ(conv::candidateDirs(elsewhere / "link").front(), b.resourcesBin);
}

TEST(CandidateDirs, UnresolvableExecutableStandsForTheWorkingFolder) {
    EXPECT_EQ(conv::candidateDirs("/no/such/exe"), (std::vector<std::string>{"../Resources/bin", ".", "../bin"}));
}

TEST(FindBin, CandidatesInOrderSkippingFoldersAndDanglingLinks) {
    Bundle b;
    TempDir empty;
    fixtures::ScopedEnv path("PATH", empty.path());
    const auto dirs = conv::candidateDirs(b.exe);
    const std::string beside = b.contents + "/MacOS/ffmpeg";
    const std::string bundled = b.resourcesBin + "/ffmpeg";

    writeFile(beside, "", 0644);  // neither execute permission nor content is looked at
    EXPECT_EQ(conv::findBin("ffmpeg", dirs), beside);

    writeFile(bundled, "", 0755);
    EXPECT_EQ(conv::findBin("ffmpeg", dirs), bundled);

    std::filesystem::remove(bundled);
    makeDirs(bundled);  // a folder of that name is passed over
    EXPECT_EQ(conv::findBin("ffmpeg", dirs), beside);

    std::filesystem::remove(beside);
    ASSERT_EQ(::symlink("/no/such/target", beside.c_str()), 0);
    EXPECT_EQ(conv::findBin("ffmpeg", dirs), "ffmpeg");

    // A working symlink is kept as the link, not replaced by its target.
    writeFile(empty / "real-ffprobe", "", 0755);
    ASSERT_EQ(::symlink((empty / "real-ffprobe").c_str(), (b.contents + "/bin/ffprobe").c_str()), 0);
    EXPECT_EQ(conv::findBin("ffprobe", dirs), b.contents + "/bin/ffprobe");
}

TEST(FindBin, FallsBackToAbsolutePathEntriesThenTheBareName) {
    TempDir t;
    makeDirs(t / "rel");
    makeDirs(t / "abs");
    writeFile(t / "abs/ffmpeg", "", 0755);
    writeFile(t / "abs/ffprobe", "", 0644);  // not executable: PATH lookup wants an executable
    const std::vector<std::string> none;
    {
        fixtures::ScopedEnv path("PATH", "/no/such:" + t.path().string() + "/abs");
        EXPECT_EQ(conv::findBin("ffmpeg", none), t / "abs/ffmpeg");
        EXPECT_EQ(conv::findBin("ffprobe", none), "ffprobe");
    }
    {
        // A match through a relative entry ends the search without a result.
        writeFile(t / "rel/ffmpeg", "", 0755);
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(::chdir(t.path().c_str()), 0);
        fixtures::ScopedEnv path("PATH", "rel:" + t.path().string() + "/abs");
        std::string found = conv::findBin("ffmpeg", none);
        ASSERT_EQ(::chdir(cwd), 0);
        EXPECT_EQ(found, "ffmpeg");
    }
}

// The real thing: a copy of a small program inside a bundle layout, started through a
// symlink from a folder that has decoy tools beside the link.
TEST(ToolLocation, RunningProgramFindsBundledToolsThroughItsSymlink) {
    Bundle b;
    std::filesystem::copy_file(PROBE_TOOL_PATH, b.exe, std::filesystem::copy_options::overwrite_existing);
    writeFile(b.resourcesBin + "/ffmpeg", "", 0755);
    writeFile(b.contents + "/bin/ffprobe", "", 0755);
    TempDir elsewhere;
    writeFile(elsewhere / "ffmpeg", "", 0755);
    writeFile(elsewhere / "ffprobe", "", 0755);
    ASSERT_EQ(::symlink(b.exe.c_str(), (elsewhere / "a").c_str()), 0);

    auto seen = runWithPath(elsewhere / "a", "/usr/bin:/bin");
    EXPECT_EQ(seen["ffmpeg"], b.resourcesBin + "/ffmpeg");
    EXPECT_EQ(seen["ffprobe"], b.contents + "/bin/ffprobe");
    EXPECT_EQ(seen["bundled"], "true");
    EXPECT_EQ(seen["agreed"], "true");
}

TEST(ToolLocation, PathSearchAndNothingAnywhere) {
    TempDir t;
    // Deep enough that no candidate folder lies outside the temporary folder.
    makeDirs(t / "app/MacOS");
    std::string tool = t / "app/MacOS/probe";
    std::filesystem::copy_file(PROBE_TOOL_PATH, tool);
    makeDirs(t / "usr-local-bin");
    writeFile(t / "usr-local-bin/ffmpeg", "", 0755);

    auto onPath = runWithPath(tool, t / "usr-local-bin");
    EXPECT_EQ(onPath["ffmpeg"], t / "usr-local-bin/ffmpeg");
    EXPECT_EQ(onPath["ffprobe"], "ffprobe");
    EXPECT_EQ(onPath["bundled"], "true");  // found on PATH counts as a full path too

    auto nowhere = runWithPath(tool, "");
    EXPECT_EQ(nowhere["ffmpeg"], "ffmpeg");
    EXPECT_EQ(nowhere["ffprobe"], "ffprobe");
    EXPECT_EQ(nowhere["bundled"], "false");
    EXPECT_EQ(nowhere["agreed"], "true");
}
