/*
 * Runs real programs to check how children are started, fed, read, stopped and reaped. Most tests
 * build options with shell(), choose what to capture and call runChild(), which starts the child
 * and waits for it; those that must act while it runs use ChildProcess::start() and wait()
 * themselves. Errors are compared by their full text, since that tells an exit status, a signal
 * and a failed start apart.
 */
#include "base/process.h"

#include "base/fd_limit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace vidmora;
using namespace std::chrono_literals;

namespace {
ChildOptions shell(std::string script) {
    // The tests use sh as an ordinary program; the code under test never starts a shell itself.
    return ChildOptions{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}
}  // namespace

TEST(Process, CapturesStreamsSeparatelyOrTogether) {
    auto opts = shell("printf out; printf err >&2");
    opts.stdoutMode = OutputMode::Capture;
    opts.stderrMode = ErrorOutputMode::Capture;
    ChildRun r = runChild(opts);
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.stdoutText, "out");
    EXPECT_EQ(r.stderrText, "err");

    // The same script with both streams in one: the text arrives in the order it was written, and
    // stderrText stays empty.
    opts.stderrMode = ErrorOutputMode::IntoStdout;
    r = runChild(opts);
    EXPECT_EQ(r.stdoutText, "outerr");
    EXPECT_EQ(r.stderrText, "");
}

TEST(Process, KeepsOnlyTheTailOfStandardErrorWhenAsked) {
    // 3 MB of numbered lines, then the line that matters; stdout is never cut.
    auto opts = shell("seq 1 400000 >&2; echo 'the last word' >&2; seq 1 100000");
    opts.stdoutMode = OutputMode::Capture;
    opts.stderrMode = ErrorOutputMode::Capture;
    opts.stderrTailBytes = 1000;
    // Each stream carries more than a pipe usually holds, so the child can finish only if its
    // output is read while it runs.
    ChildRun r = runChild(opts);
    ASSERT_TRUE(r.status.has_value());
    // Exactly the limit: the cut is by bytes and may fall in the middle of a line.
    EXPECT_EQ(r.stderrText.size(), 1000u);
    EXPECT_TRUE(r.stderrText.ends_with("399999\n400000\nthe last word\n")) << r.stderrText.substr(900);
    EXPECT_TRUE(r.stdoutText.starts_with("1\n2\n"));
    EXPECT_TRUE(r.stdoutText.ends_with("\n100000\n"));
}

TEST(Process, ArgumentsReachTheChildUnchangedAndStdinIsEmpty) {
    // printf repeats its format for each argument, so four arguments give four brackets, the empty
    // one included. "$HOME" stays as it is because no shell sees it.
    auto opts = ChildOptions{.program = "printf", .args = {"[%s]", "a b", "$HOME", "'q'", ""}};
    opts.stdoutMode = OutputMode::Capture;
    EXPECT_EQ(runChild(opts).stdoutText, "[a b][$HOME]['q'][]");

    auto cat = ChildOptions{.program = "cat"};
    cat.stdoutMode = OutputMode::Capture;
    ChildRun r = runChild(cat);  // would hang if stdin were inherited from a terminal
    EXPECT_TRUE(r.status.has_value());
    EXPECT_EQ(r.stdoutText, "");
}

TEST(Process, ChildrenGetTheOpenFilesLimitTheProcessStartedWith) {
    rlimit started{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &started), 0);
    // The test needs room to raise the soft limit above the 512 set below.
    if (started.rlim_max != RLIM_INFINITY && started.rlim_max < 1024) GTEST_SKIP() << "hard limit below 1024";
    // As a service manager starts the server: a low soft limit under a higher hard one.
    rlimit low = started;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Raises the limit of this process only; the child is still expected to see 512.
    auto raised = raiseOpenFileLimit();
    ASSERT_TRUE(raised);
    EXPECT_GT(raised->soft, 512u);

    auto opts = shell("ulimit -Sn; ulimit -Hn");
    opts.stdoutMode = OutputMode::Capture;
    ChildRun r = runChild(opts);
    ::setrlimit(RLIMIT_NOFILE, &started);
    // The old limit is put back before this check, which leaves the test if it fails.
    ASSERT_TRUE(r.status.has_value());
    // ulimit prints the word "unlimited" where there is no limit.
    const std::string hard = started.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(started.rlim_max);
    EXPECT_EQ(r.stdoutText, "512\n" + hard + "\n");
}

TEST(Process, ReportsExitStatusAndStartFailures) {
    EXPECT_EQ(runChild(shell("exit 3")).status.error().message(), "exit status 3");
    // $$ is the shell's own process id, so the child itself ends by the signal and has no exit
    // status.
    EXPECT_EQ(runChild(shell("kill -TERM $$")).status.error().message(), "signal: terminated");
    // A bare name fails in the search through PATH; the path with slashes below skips that search
    // and fails when it is executed, keeping the system's error code.
    EXPECT_EQ(runChild({.program = "no-such-tool-vidmora"}).status.error().message(),
              "exec: \"no-such-tool-vidmora\": executable file not found in $PATH");
    Error e = runChild({.program = "/nonexistent/ffmpeg"}).status.error();
    EXPECT_EQ(e.message(), "fork/exec /nonexistent/ffmpeg: No such file or directory");
    EXPECT_TRUE(e.is(std::errc::no_such_file_or_directory));
}

TEST(Process, LookPathRefusesRelativeEntries) {
    const char* saved = std::getenv("PATH");
    // Copied, because the setenv below may invalidate what getenv returned.
    std::string keep = saved ? saved : "";
    setenv("PATH", ":/bin", 1);  // empty entry means the current folder
    auto here = std::filesystem::current_path();
    // From here the empty entry would find sh in the current folder, ahead of the "/bin" entry.
    std::filesystem::current_path("/bin");
    auto found = lookPath("sh");
    // Folder and PATH are restored before the first ASSERT, so a failure doesn't carry them over
    // into other tests.
    std::filesystem::current_path(here);
    setenv("PATH", keep.c_str(), 1);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message(), "exec: \"sh\": cannot run executable found relative to current directory");
    EXPECT_EQ(lookPath("sh").value(), "/usr/bin/sh");
}

TEST(Process, StopTokenKillsTheChildPromptly) {
    std::stop_source stop;
    auto opts = shell("sleep 30");
    opts.cancel = stop.get_token();
    auto child = ChildProcess::start(opts);
    ASSERT_TRUE(child.has_value());
    // Noted before wait(), for the check at the end.
    pid_t pid = child->pid();
    auto begin = std::chrono::steady_clock::now();
    // The delay lets wait() begin first, so the stop has to reach a wait already under way.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto status = child->wait();
    // Far below the 30 s of the sleep, so only a killed child can meet it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "signal: killed");
    // Signal 0 sends nothing and only asks whether the process exists. One that was killed but not
    // reaped would still exist.
    EXPECT_NE(kill(pid, 0), 0);  // reaped, gone
}

TEST(Process, DestroyingARunningChildKillsIt) {
    pid_t pid;
    {
        auto child = ChildProcess::start(shell("sleep 30"));
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
    }
    // The inner scope has destroyed the child object, which must both kill and reap for this to
    // hold.
    EXPECT_NE(kill(pid, 0), 0);
}

TEST(Process, InputGivenLaterReachesTheChildAndAGoneChildIsAnErrorNotASignal) {
    auto opts = shell("read line; echo \"got $line\"");
    opts.stdoutMode = OutputMode::Capture;
    // Leaves the child's input open at the start instead of empty, so its read blocks until
    // giveInput().
    opts.inputLater = true;
    auto child = ChildProcess::start(opts);
    ASSERT_TRUE(child.has_value());
    std::this_thread::sleep_for(50ms);  // started, and waiting in its read
    ASSERT_TRUE(child->giveInput("later\n").has_value());
    // Input can be given once; a second call is an error.
    EXPECT_FALSE(child->giveInput("twice\n").has_value());
    ASSERT_TRUE(child->wait().has_value());
    EXPECT_EQ(child->stdoutText(), "got later\n");

    auto gone = shell("exit 0");
    gone.inputLater = true;
    auto quick = ChildProcess::start(gone);
    ASSERT_TRUE(quick.has_value());
    // Big enough to fill the socket's buffer, so the write meets the closed end.
    const std::string lots(std::size_t{8} << 20, 'x');
    EXPECT_FALSE(quick->giveInput(lots).has_value());  // and the test lives on: no SIGPIPE
    // The failed write doesn't change how the child ended: it exited with 0.
    EXPECT_TRUE(quick->wait().has_value());
}

TEST(Process, KillOnTakesAStopTokenAfterStart) {
    std::stop_source stop;
    auto child = ChildProcess::start(shell("sleep 30"));
    ASSERT_TRUE(child.has_value());
    // Ties the child to the token after it has started, where the earlier test sets opts.cancel
    // beforehand.
    child->killOn(stop.get_token());
    stop.request_stop();
    auto status = child->wait();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "signal: killed");
}
