/*
 * Exercises the file helpers against a real temporary folder, a pipe and a process limit, so that
 * short writes and system errors really occur. Each failure is checked for its wording and, where
 * it matters, for the system code behind it.
 */
#include "base/file_io.h"

#include "base/temp_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace vidmora {
namespace {

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in this string itself, so afterwards it holds the name of the
        // new folder.
        std::string pattern = ::testing::TempDir() + "file_io-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_F(FileIo, ReadWholeFileReadsPastAnyBufferAndNamesWhatFailed) {
    // Bigger than one read's buffer, and not a multiple of it.
    std::string big(200'001, 'x');
    // A different last byte shows up a tail that was lost or repeated.
    big.back() = 'y';
    ASSERT_TRUE(writeWholeFile(dir_ + "/big", big));
    auto read = readWholeFile(dir_ + "/big");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, big);

    ASSERT_TRUE(writeWholeFile(dir_ + "/empty", ""));
    // The fallback text tells a failed read from one that succeeded with nothing in it.
    EXPECT_EQ(readWholeFile(dir_ + "/empty").value_or("not read"), "");

    auto missing = readWholeFile(dir_ + "/missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + dir_ + "/missing: no such file or directory");
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));

    auto folder = readWholeFile(dir_);
    ASSERT_FALSE(folder);
    // A folder can be opened for reading and fails only when read, hence "read" here and "open"
    // above.
    EXPECT_EQ(folder.error().message(), "read " + dir_ + ": is a directory");
}

TEST_F(FileIo, WriteAllDeliversEverythingThroughShortWritesAndReportsTheErrno) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Far more than a pipe holds, so the writer sees short writes while the reader drains.
    const std::string data(1 << 20, 'z');
    std::string received;
    // The reader must run alongside: with nobody draining the pipe, writeAll would block for good
    // once it is full.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(ends[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    });
    auto written = writeAll(ends[1], data);
    ::close(ends[1]);
    // The write end is already closed, which gives the reader its end of file; joining before that
    // would hang.
    reader.join();
    ::close(ends[0]);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(received.size(), data.size());

    ASSERT_TRUE(writeWholeFile(dir_ + "/ro", "x"));
    int readOnly = ::open((dir_ + "/ro").c_str(), O_RDONLY | O_CLOEXEC);
    auto refused = writeAll(readOnly, "data");
    ::close(readOnly);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(std::errc::bad_file_descriptor));
}

TEST_F(FileIo, MkdirAllWordsItsReasonAsAsked) {
    ASSERT_TRUE(writeWholeFile(dir_ + "/file", "x"));
    struct Case {
        ReasonCase reasonCase;
        const char* reason;
    } cases[] = {{ReasonCase::Lower, "not a directory"}, {ReasonCase::AsGiven, "Not a directory"}};
    for (const auto& c : cases) {
        // The error names the part of the path that is in the way, /file, and not the full path
        // asked for.
        auto made = mkdirAll(dir_ + "/file/sub/deeper", 0755, c.reasonCase);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message(), "mkdir " + dir_ + "/file: " + c.reason);
        EXPECT_TRUE(made.error().is(std::errc::not_a_directory));
    }
    // Doubled and trailing slashes are accepted.
    EXPECT_TRUE(mkdirAll(dir_ + "/a/b//", 0755));
    struct stat st {};
    EXPECT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
}

TEST_F(FileIo, AFailedReplaceNamesTheFileNotItsHiddenTemporary) {
    const std::string settings = dir_ + "/server.json";
    ASSERT_TRUE(writeWholeFile(settings, "old"));
    // A file-size limit makes the write fail as a full disk would, without a mount.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process. Ignored, it lets the write return an error instead.
    auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, because a process without privileges could not raise the
    // hard one again.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto replaced = replaceFileAtomically(settings, std::string(10000, 'n'), 0644);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);

    // Limit and handler are restored before this point, since a failed ASSERT leaves the test at
    // once.
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), "write " + settings + ": file too large");
    EXPECT_EQ(*readWholeFile(settings), "old");
    // Only server.json is left, so the temporary file was removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace vidmora
