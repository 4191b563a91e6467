#pragma once
// Converter test helpers: media made by ffmpeg at test time, the environment, processes.
// Temporary folders and small files are the shared ones (support/temp_dir.h).
#include "base/error.h"
#include "support/mp4_boxes.h"
#include "support/temp_dir.h"

#include <sys/types.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace fixtures {

using vidmora::testsupport::mp4TopLevelBoxesOfFile;
using vidmora::testsupport::readFile;
using vidmora::testsupport::TempDir;
using vidmora::testsupport::writeFile;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_;
    std::string old_;
};

bool exists(const std::string& path);
std::vector<std::string> listDir(const std::string& dir);

// Runs ffmpeg (quiet) with the given arguments; fails the test helper's caller on error.
vidmora::Result<void> runFFmpeg(std::vector<std::string> args);

struct ClipOptions {
    int seconds = 2;
    std::string size = "320x240";
    std::vector<std::string> srtFiles;  // each becomes a subtitle stream, in order
    std::vector<std::string> codecArgs = {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-ac", "1"};
};
// A test pattern with a 44.1 kHz mono sine tone, muxed by the output's extension.
vidmora::Result<void> makeClip(const std::string& out, const ClipOptions& opts);

// Runs a tool (mkvmerge, ...) quietly; the error carries its output.
vidmora::Result<void> runTool(const std::string& program, std::vector<std::string> args);

// A VobSub (DVD picture subtitle) pair, <dir>/<name>.idx and .sub, with one 2x2 picture shown
// from 0.2 s; returns the .idx path. Made by hand: no tool here writes picture subtitles.
std::string writeVobSub(const std::string& dir, const std::string& name);

// The two subtitle tracks used by fixtures; the first one's cue text is kFirstCue.
inline constexpr std::string_view kFirstCue = "Hello from the first track";
inline constexpr std::string_view kSecondCue = "Text of the second track";
std::string srtWithCue(std::string_view cue);

// ffprobe -show_streams as JSON.
boost::json::value probeStreams(const std::string& path);

// Children of this process (pids), from /proc.
std::vector<pid_t> childPids();

// Processes whose command line mentions text (e.g. a private temporary folder).
std::vector<pid_t> processesMentioning(std::string_view text);

// Control characters made visible, for failure messages.
std::string quoteForTest(std::string_view text);

// Waits up to `limit` for a started child to end without reaping it; false on timeout.
bool waitForExit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace fixtures
