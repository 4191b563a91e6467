/*
 * Makes and inspects what the converter tests work on. Clips come from the real ffmpeg: makeClip
 * assembles the arguments and runFFmpeg runs them, while probeStreams reads a result back through
 * ffprobe. The VobSub pair is written byte by byte instead. Tool failures come back as a Result
 * carrying the tool's own output, or as a null JSON value. The process helpers read Linux's /proc
 * or poll a child, and ScopedEnv changes the environment of the whole process until it is
 * destroyed.
 */
#include "fixtures.h"

#include "base/process.h"
#include "base/quote.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fixtures {

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied before setenv runs, because that call may invalidate the pointer getenv returned.
    // had_ keeps an unset variable apart from one set to an empty value.
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
}

// Puts back what the constructor saw, so nested changes of one variable must end in reverse order.
ScopedEnv::~ScopedEnv() {
    if (had_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty list instead of a throw. Hidden files
    // are listed too, so leftovers show.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

vidmora::Result<void> runFFmpeg(std::vector<std::string> args) {
    // These are global options, so they go in front of the inputs. -nostdin keeps ffmpeg from
    // reading the terminal, and the log level leaves only errors in the captured text.
    args.insert(args.begin(), {"-hide_banner", "-nostdin", "-v", "error"});
    auto run = vidmora::runChild(
        {.program = "ffmpeg", .args = std::move(args), .stderrMode = vidmora::ErrorOutputMode::Capture});
    if (!run.status) return vidmora::fail(run.status.error().message() + ": " + run.stderrText);
    return vidmora::ok();
}

// Both output streams land in one text, so the error message holds whatever the tool printed,
// wherever it printed it.
vidmora::Result<void> runTool(const std::string& program, std::vector<std::string> args) {
    auto run = vidmora::runChild({.program = program,
                                  .args = std::move(args),
                                  .stdoutMode = vidmora::OutputMode::Capture,
                                  .stderrMode = vidmora::ErrorOutputMode::IntoStdout});
    if (!run.status) return vidmora::fail(program + ": " + run.status.error().message() + ": " + run.stdoutText);
    return vidmora::ok();
}

namespace {
// High byte first, as MPEG and subpicture fields need; bits above the lower 16 are dropped.
void putBE16(std::string& s, unsigned v) {
    s += static_cast<char>((v >> 8) & 0xff);
    s += static_cast<char>(v & 0xff);
}
}  // namespace

// Writes a .sub of one 2048-byte pack and its .idx, and returns the path of the .idx.
std::string writeVobSub(const std::string& dir, const std::string& name) {
    // The subpicture unit: two one-byte RLE lines (a run of 2 pixels of colour 1), then two
    // control sequences: show (palette, alpha, area 0..1 x 0..1, line offsets) and hide.
    const unsigned ctrlAt = 6;
    // Bytes above 0x7f are written as char literals because a plain 0xff would be a narrowing
    // error in a braced list where char is signed.
    std::string cmds = {0x03, 0x01, 0x23, 0x04, '\xff', '\xf0', 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x06};
    // Offsets of the two lines from the start of the unit: its 4-byte header comes first, so the
    // one-byte lines sit at 4 and 5.
    putBE16(cmds, 4);
    putBE16(cmds, 5);
    cmds += {0x01, '\xff'};
    // The show sequence starts at 6 with 4 bytes of delay and link, then 20 bytes of commands, so
    // hide starts at 30. This must be computed after cmds is complete.
    const unsigned hideAt = ctrlAt + 4 + static_cast<unsigned>(cmds.size());
    std::string body = {'\x90', '\x90'};
    putBE16(body, 0);
    putBE16(body, hideAt);
    body += cmds;
    putBE16(body, 130);  // delay in 1024/90000 s: about 1.5 s on screen
    // The last control sequence links to itself, which ends the chain.
    putBE16(body, hideAt);
    body += {0x02, '\xff'};
    std::string spu;
    putBE16(spu, 4 + static_cast<unsigned>(body.size()));
    putBE16(spu, ctrlAt);
    spu += body;

    const std::uint64_t pts = 18000;  // 0.2 s at 90 kHz
    std::string pes = {'\x81', '\x80', 0x05};
    // The 33-bit time is split into 3, 15 and 15 bits, each group followed by a marker bit that is
    // always 1. 18000 becomes 21 00 01 8c a1.
    pes += static_cast<char>(0x21 | ((pts >> 29) & 0x0e));
    pes += static_cast<char>((pts >> 22) & 0xff);
    pes += static_cast<char>(0x01 | ((pts >> 14) & 0xfe));
    pes += static_cast<char>((pts >> 7) & 0xff);
    pes += static_cast<char>(0x01 | ((pts << 1) & 0xfe));
    pes += '\x20';  // first subpicture stream
    pes += spu;
    // The length is passed because the literal begins with a zero byte, where a plain C string
    // would end.
    std::string packet("\x00\x00\x01\xba\x44\x00\x04\x00\x04\x01\x01\x89\xc3\xf8", 14);
    packet += std::string("\x00\x00\x01\xbd", 4);
    putBE16(packet, static_cast<unsigned>(pes.size()));
    packet += pes;
    // The 6 bytes are the padding packet's own start code and length. Here the packet holds 65
    // bytes, leaving 1977. A packet above 2042 bytes would wrap this unsigned value.
    const unsigned padding = 2048 - static_cast<unsigned>(packet.size()) - 6;
    packet += std::string("\x00\x00\x01\xbe", 4);
    putBE16(packet, padding);
    packet += std::string(padding, '\xff');
    writeFile(dir + "/" + name + ".sub", packet);
    // The timestamp repeats the 0.2 s of the packet, and filepos is 0 because the only pack opens
    // the .sub.
    writeFile(
        dir + "/" + name + ".idx",
        "# VobSub index file, v7 (do not modify this line!)\nsize: 720x480\n"
        "palette: 000000, ffffff, 808080, ff0000, 00ff00, 0000ff, ffff00, ff00ff, 00ffff, 101010, 202020, "
        "303030, 404040, 505050, 606060, 707070\nid: en, index: 0\ntimestamp: 00:00:00:200, filepos: 000000000\n");
    return dir + "/" + name + ".idx";
}

// An empty line inside the cue text would end the cue early.
std::string srtWithCue(std::string_view cue) {
    return "1\n00:00:00,200 --> 00:00:01,500\n" + std::string(cue) + "\n\n";
}

vidmora::Result<void> makeClip(const std::string& out, const ClipOptions& opts) {
    std::string secs = std::to_string(opts.seconds);
    std::vector<std::string> args{
        "-f", "lavfi", "-i", "testsrc2=size=" + opts.size + ":rate=25:duration=" + secs,
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + secs,
    };
    for (const auto& srt : opts.srtFiles) args.insert(args.end(), {"-i", srt});
    // Explicit maps are needed because ffmpeg by default picks at most one subtitle stream. Inputs
    // 0 and 1 are picture and tone, so subtitle files count from 2: two files give the maps 2 and
    // 3.
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a"});
    for (size_t i = 0; i < opts.srtFiles.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i + 2)});
    args.insert(args.end(), opts.codecArgs.begin(), opts.codecArgs.end());
    // Placed after codecArgs, so it wins over a subtitle codec given there.
    if (!opts.srtFiles.empty()) args.insert(args.end(), {"-c:s", "srt"});
    args.insert(args.end(), {"-y", out});
    return runFFmpeg(std::move(args));
}

// Null stands for both a failed ffprobe and unreadable JSON, so callers check for an object first.
boost::json::value probeStreams(const std::string& path) {
    auto run = vidmora::runChild({
        .program = "ffprobe",
        .args = {"-v", "error", "-show_streams", "-of", "json", path},
        .stdoutMode = vidmora::OutputMode::Capture,
    });
    if (!run.status) return nullptr;
    boost::system::error_code ec;
    auto v = boost::json::parse(run.stdoutText, ec);
    return ec ? boost::json::value(nullptr) : v;
}

namespace {

// A process may end between the listing and the read, which then fails (ESRCH) with a throw.
std::string readProcFile(const std::string& path) {
    try {
        return readFile(path);
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

}  // namespace

// Lists direct children only. One that has ended but was not reaped still has its /proc entry and
// is included.
std::vector<pid_t> childPids() {
    std::vector<pid_t> kids;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return kids;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string stat = readProcFile(std::string("/proc/") + e->d_name + "/stat");
        // pid (comm) state ppid ...; comm may hold blanks and parentheses.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // For "42 (a) b) S 7" the last parenthesis leaves " S 7", so the state is S and the parent
        // 7.
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) kids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(proc);
    return kids;
}

// Arguments in cmdline are separated by zero bytes, so a text with a blank between two arguments
// does not match. The test process itself is not left out, and an ended, unreaped process has an
// empty cmdline.
std::vector<pid_t> processesMentioning(std::string_view text) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmdline = readProcFile(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmdline.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(proc);
    return found;
}

std::string quoteForTest(std::string_view text) { return vidmora::quote(text); }

// Works for children of this process only; for another pid waitid fails and the wait runs to its
// limit.
bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        // WNOWAIT leaves the child to be reaped by its owner. WNOHANG also returns 0 when nothing
        // has ended, so the zeroed si_pid tells the two apart.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace fixtures
