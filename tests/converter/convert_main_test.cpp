// vidmora-convert, run as a user runs it.
#include "engine_fixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace fixtures;
using namespace std::chrono_literals;

// The bad source comes first on purpose: the second must still be converted, and the exit status
// must report the failure although the last file went well. The output folder is missing by two
// levels and has to be created.
TEST_F(Engine, CommandLineConvertsEachFileAndReportsFailures) {
    auto run = vidmora::runChild({
        .program = CONVERT_CLI_PATH,
        .args = {"--output", out / "new/folder", media.notMedia(), media.mkvWithSubs()},
        .stdoutMode = vidmora::OutputMode::Capture,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().message(), "exit status 1");
    EXPECT_NE(run.stdoutText.find("video: " + (out / "new/folder/clip.mp4") + "\n"), std::string::npos)
        << run.stdoutText;
    EXPECT_NE(run.stdoutText.find("subtitles: " + (out / "new/folder/clip.vtt") + "\n"), std::string::npos)
        << run.stdoutText;
    // Standard output is a pipe here, so progress comes as plain lines ending in a newline. The
    // bar is drawn only on a terminal.
    EXPECT_NE(run.stdoutText.find("100.00%\n"), std::string::npos) << run.stdoutText;
    EXPECT_NE(run.stderrText.find("vidmora-convert: " + media.notMedia() + ": get duration: ffprobe: exit status 1 ("),
              std::string::npos)
        << run.stderrText;
    // The duration is matched only up to "2.0", and the rest of the line separately, because the
    // digits in between depend on how the clip was made.
    EXPECT_NE(run.stderrText.find(" [vidmora/ffmpeg] duration=2.0"), std::string::npos) << run.stderrText;
    EXPECT_NE(run.stderrText.find("s, starting ffmpeg with -progress file\n"), std::string::npos) << run.stderrText;
    expectPlayableMp4(out / "new/folder/clip.mp4", Video::Copied);
}

TEST_F(Engine, CommandLineSaysWhyItCopiesAndReencodesWhenAsked) {
    // Each call puts its own options in front of the shared ones. The vector is taken by value so
    // that it can be extended and then moved into the child's arguments.
    auto convert = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--output", out.path(), media.fitting()});
        return vidmora::runChild({.program = CONVERT_CLI_PATH,
                                  .args = std::move(args),
                                  .stdoutMode = vidmora::OutputMode::Capture,
                                  .stderrMode = vidmora::ErrorOutputMode::Capture});
    };
    auto copied = convert({});
    ASSERT_TRUE(copied.status) << copied.stderrText;
    EXPECT_NE(
        copied.stderrText.find(" [vidmora/ffmpeg] video fits the target: copying (h264 High 3.0 640x360 yuv420p); "
                               "audio: copying (aac LC 48000 Hz 2 ch)\n"),
        std::string::npos)
        << copied.stderrText;
    // The log line only claims a copy; the packet sizes prove that one was made.
    EXPECT_EQ(packetSizes(out / "fitting.mp4", "v"), packetSizes(media.fitting(), "v"));

    // The second run's result takes a name of its own beside the first.
    auto encoded = convert({"--reencode"});
    ASSERT_TRUE(encoded.status) << encoded.stderrText;
    EXPECT_NE(encoded.stderrText.find(" [vidmora/ffmpeg] re-encoding: a full encode was asked for\n"),
              std::string::npos)
        << encoded.stderrText;
    EXPECT_NE(encoded.stdoutText.find("video: " + (out / "fitting (2).mp4") + "\n"), std::string::npos)
        << encoded.stdoutText;
    EXPECT_NE(packetSizes(out / "fitting (2).mp4", "v"), packetSizes(media.fitting(), "v"));
    // Checked again after the second run: the first result still has the source's packets, so the
    // new encode did not replace it.
    EXPECT_EQ(packetSizes(out / "fitting.mp4", "v"), packetSizes(media.fitting(), "v"));
    expectPlayableMp4(out / "fitting (2).mp4", Video::Encoded);
}

// Sources of one stem, one of them twice, into a folder that holds a person's file of that
// name: every result gets a stem of its own, printed as written, and nothing is replaced.
TEST_F(Engine, CommandLineGivesEverySourceOfOneStemANameOfItsOwn) {
    // Not a video at all: the name alone makes the stem taken, and the text makes any overwrite
    // visible.
    writeFile(out / "clip.mp4", "user's");
    auto run = vidmora::runChild({
        .program = CONVERT_CLI_PATH,
        .args = {"--output", out.path(), media.mkvWithSubs(), media.mov(), media.mkvWithSubs()},
        .stdoutMode = vidmora::OutputMode::Capture,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    ASSERT_TRUE(run.status) << run.stderrText;
    std::string results;
    // Picks the result lines out of the progress lines. For "a\nb" the first pass takes "a" and
    // drops two characters, the second takes "b". There find gives npos and the line is all that
    // is left, so min keeps remove_prefix within the text, and the loop ends on an empty rest.
    for (std::string_view rest = run.stdoutText; !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.starts_with("video: ") || line.starts_with("subtitles: ")) results += std::string(line) + "\n";
    }
    // The second source has no subtitles, so "clip (3)" has a video line and no subtitles line.
    // The third is the first source again and still gets "clip (4)" instead of reusing "clip (2)".
    EXPECT_EQ(results, "video: " + (out / "clip (2).mp4") + "\nsubtitles: " + (out / "clip (2).vtt") +
                           "\nvideo: " + (out / "clip (3).mp4") + "\nvideo: " + (out / "clip (4).mp4") +
                           "\nsubtitles: " + (out / "clip (4).vtt") + "\n");
    EXPECT_EQ(readFile(out / "clip.mp4"), "user's");
    EXPECT_EQ(listDir(out.path()), (std::vector<std::string>{"clip (2).mp4", "clip (2).vtt", "clip (3).mp4",
                                                             "clip (4).mp4", "clip (4).vtt", "clip.mp4"}));
    // This is the line of the second source: "clip" belongs to the user and "clip (2)" to the
    // first result. The message names the stem first wanted, not the last one tried.
    EXPECT_NE(run.stderrText.find(" [vidmora/ffmpeg] \"clip.mp4\" or its .vtt is taken, using base=\"clip (3)\"\n"),
              std::string::npos)
        << run.stderrText;
}

// Without a usable hardware encoder (no /dev/dri, no GPU here) --hardware still converts,
// in software, and says why once.
TEST_F(Engine, CommandLineHardwareConvertsWhateverTheMachineHas) {
    auto run = vidmora::runChild({
        .program = CONVERT_CLI_PATH,
        .args = {"--hardware", "--output", out.path(), media.mkvWithSubs()},
        .stdoutMode = vidmora::OutputMode::Capture,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    ASSERT_TRUE(run.status) << run.status.error().message() << "\n" << run.stderrText;
    // The source fits the target, so its video is copied whichever encoder was chosen. The choice
    // itself can be seen only in the log.
    expectPlayableMp4(out / "clip.mp4", Video::Copied);
    const std::string& log = run.stderrText;
    size_t fallback = log.find(" [vidmora/ffmpeg] no hardware H.264 encoder usable (h264_vaapi: ");
    size_t chosen = log.find(" [vidmora/ffmpeg] hardware H.264 encoder: ");
    // Compares two "not found" answers, which must differ: exactly one of the two lines may be
    // there. Both or neither fails.
    EXPECT_NE(fallback == std::string::npos, chosen == std::string::npos) << "one choice line: " << log;
    // The reasons are known only on a machine without such devices; elsewhere they depend on its
    // hardware and drivers. Even here the reasons for h264_nvenc and h264_qsv are left open, and
    // just their order after h264_vaapi is checked.
    if (!std::filesystem::exists("/dev/dri") && !std::filesystem::exists("/dev/nvidia0")) {
        ASSERT_NE(fallback, std::string::npos) << log;
        std::string line = log.substr(fallback, log.find('\n', fallback) - fallback);
        EXPECT_NE(line.find("h264_vaapi: no render device; h264_nvenc: "), std::string::npos) << line;
        EXPECT_NE(line.find("; h264_qsv: "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("); using libx264")) << line;
    }

    auto help = vidmora::runChild(
        {.program = CONVERT_CLI_PATH, .args = {"--help"}, .stdoutMode = vidmora::OutputMode::Capture});
    ASSERT_TRUE(help.status);
    EXPECT_NE(help.stdoutText.find("--hardware    encode on the video hardware (VA-API, NVENC or Quick Sync"),
              std::string::npos)
        << help.stdoutText;
    EXPECT_NE(help.stdoutText.find("the software encoder (libx264) is used"), std::string::npos) << help.stdoutText;
    EXPECT_NE(help.stdoutText.find("--reencode    encode the video even when"), std::string::npos) << help.stdoutText;
}

TEST_F(Engine, CommandLineInterruptKillsFfmpegAndRemovesTheProgressFile) {
    // TMPDIR sends the progress file to the fixture's tmp folder, where the loop below waits for
    // it. env replaces itself with the converter, so cli->pid() is the converter's own process.
    auto cli = vidmora::ChildProcess::start({
        .program = "/usr/bin/env",
        // Slow enough that the run is still encoding when the interrupt comes, on any machine.
        .args = {"TMPDIR=" + tmp.path().string(), CONVERT_CLI_PATH, "--reencode", "--output", out.path(),
                 media.slowClip()},
        .stdoutMode = vidmora::OutputMode::Capture,
        .stderrMode = vidmora::ErrorOutputMode::Capture,
    });
    ASSERT_TRUE(cli) << cli.error().message();
    bool running = false;
    // Waits up to 600 times 50 ms, about 30 seconds, for the progress file to appear.
    for (int i = 0; i < 600 && !running; ++i) {
        running = !fixtures::listDir(tmp.path()).empty();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(running) << "ffmpeg never started";
    // A file in tmp does not yet prove that ffmpeg is encoding. The pause lets the run get under
    // way, so the interrupt meets a working ffmpeg.
    std::this_thread::sleep_for(700ms);
    // The signal goes to the converter alone, unlike Ctrl-C on a terminal, which reaches the whole
    // foreground group. ffmpeg can therefore end only if the converter ends it.
    ASSERT_EQ(::kill(cli->pid(), SIGINT), 0);
    // Bounds the wait, since wait() below has no time limit of its own. It must leave the exit
    // status uncollected for that call.
    ASSERT_TRUE(fixtures::waitForExit(cli->pid(), 30s)) << "the converter did not stop";

    auto status = cli->wait();
    ASSERT_FALSE(status);
    // 130 is 128 plus 2, the number of SIGINT. It is a normal exit status, so the converter
    // handled the signal and had time to clean up.
    EXPECT_EQ(status.error().message(), "exit status 130") << cli->stderrText();
    EXPECT_NE(cli->stderrText().find("ffmpeg: signal: killed"), std::string::npos) << cli->stderrText();
    expectNoProgressFileLeft();
    // ffmpeg gets the path of its progress file as an argument, so a surviving one would be found
    // by the tmp folder in its command line.
    EXPECT_EQ(fixtures::processesMentioning(tmp.path().string()), std::vector<pid_t>{})
        << "ffmpeg outlived the converter";
}

// On a pseudo-terminal the bar gains ffmpeg's speed and the time left once the run has gone
// on long enough; the test interrupts it as soon as both show.
TEST_F(Engine, CommandLineBarShowsSpeedAndTimeLeftOnATerminal) {
    // Fetched before the fork, so that the child has nothing to prepare and goes straight on to
    // start the converter.
    const std::string clip = media.slowClip();
    int master = -1;
    // The child gets the terminal side as its standard input, output and error, so the converter
    // sees a real terminal. The parent reads everything it prints, log lines included, from
    // master.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    // Only the child enters here. execl returns only when it fails, and _exit then ends the child
    // without running the destructors and exit handlers it shares with the test, which could
    // remove folders the parent still uses.
    if (pid == 0) {
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        ::execl(CONVERT_CLI_PATH, CONVERT_CLI_PATH, "--reencode", "--output", out.path().c_str(), clip.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string text;
    // Matches text such as "1.2× real time, about 3 min left  slow.mkv". Speed and time left must
    // both be there, side by side and in front of the file name.
    const std::regex pace(R"(\d+\.\d× real time, (about \d+ min|less than a minute) left  slow\.mkv)");
    // Collects terminal output until done() holds, the limit passes or the terminal closes. The
    // poll of 200 ms keeps a silent converter from blocking the loop, so both conditions are
    // looked at again several times a second.
    auto readFor = [&](std::chrono::seconds limit, auto done) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) return;  // EIO once the child has gone
            text.append(buf, static_cast<size_t>(n));
        }
    };
    // The search runs over all the text so far and not over the last piece, because one bar can be
    // split between two reads.
    readFor(180s, [&] { return std::regex_search(text, pace); });
    EXPECT_TRUE(std::regex_search(text, pace))
        << fixtures::quoteForTest(text.substr(text.size() > 600 ? text.size() - 600 : 0));
    ::kill(pid, SIGINT);
    // done never holds, so this reads until the converter closes the terminal. Without a reader,
    // its last output could fill the terminal's buffer and keep it from exiting.
    readFor(30s, [] { return false; });
    ::close(master);
    // Comes before waitpid, which would block without limit if the converter hung.
    ASSERT_TRUE(fixtures::waitForExit(pid, 30s)) << "the converter did not stop";
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    // Before five seconds there is no estimate: the first bars show none.
    const size_t firstBar = text.find("\r\033[K[");
    // Each redraw starts with a carriage return and an erase of the line, then the bar's opening
    // bracket. The cut below runs from there to the next carriage return, so it holds the first
    // bar alone.
    ASSERT_NE(firstBar, std::string::npos);
    EXPECT_EQ(text.substr(firstBar, text.find('\r', firstBar + 1) - firstBar).find("left"), std::string::npos);
    expectNoProgressFileLeft();
    EXPECT_EQ(fixtures::listDir(out.path()), std::vector<std::string>{});
}

TEST_F(Engine, CommandLineDrawsABarOnATerminalWithLogLinesAboveIt) {
    // script(1) gives the converter a pseudo-terminal as its standard output.
    std::string command =
        std::string("'") + CONVERT_CLI_PATH + "' --output '" + out.path().string() + "' '" + media.mkvWithSubs() + "'";
    // -q drops script's own messages, -e hands on the converter's exit status so that run.status
    // speaks for it, and /dev/null takes the recording. The command passes through a shell, hence
    // the quotes around the paths.
    auto run = vidmora::runChild({
        .program = "script",
        .args = {"-q", "-e", "-c", command, "/dev/null"},
        .stdoutMode = vidmora::OutputMode::Capture,
    });
    ASSERT_TRUE(run.status) << run.status.error().message() << "\n" << run.stdoutText;
    const std::string& text = run.stdoutText;
    // The elapsed time is matched only up to "0:0", which allows any run of under ten seconds.
    EXPECT_NE(text.find("\r\033[K[##############################] 100.00%  0:0"), std::string::npos) << text;
    EXPECT_NE(text.find("video: " + (out / "clip.mp4")), std::string::npos) << text;

    int logLines = 0;
    for (size_t at = text.find("[vidmora/ffmpeg]"); at != std::string::npos;
         at = text.find("[vidmora/ffmpeg]", at + 1)) {
        ++logLines;
        // Looks back from the tag to the last erase. What lies between, after the three bytes of
        // the erase sequence, must be the start of the log line itself. A bar drawn there would
        // make it begin with "[" instead of "20".
        size_t cleared = text.rfind("\033[K", at);
        ASSERT_NE(cleared, std::string::npos);
        std::string before = text.substr(cleared + 3, at - cleared - 3);
        EXPECT_TRUE(before.starts_with("20") && before.find('\n') == std::string::npos)
            << "a log line shares its line with the bar: " << fixtures::quoteForTest(before);
    }
    // Without a single log line the loop above would check nothing and the test would still pass.
    EXPECT_GE(logLines, 1);
}
