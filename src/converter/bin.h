#pragma once
// Where ffmpeg and ffprobe are started from. Copies shipped with the program win over the
// ones on PATH; the search runs once per process, so a tool installed later is only seen
// after a restart.
#include <string>
#include <vector>

namespace vidmora::converter {

// Folders searched before PATH, in order, for an executable at exePath (as the system
// reports it): <dir>/../Resources/bin, <dir>, <dir>/../bin, where <dir> holds exePath with
// every symbolic link resolved. Empty when exePath is empty.
std::vector<std::string> candidateDirs(const std::string& exePath);

// The same for the running executable (/proc/self/exe).
std::vector<std::string> candidateDirs();

// The text a tool is started under: the first candidate entry that exists and is not a
// folder (absolute, a symlink kept as it is), else an absolute PATH match, else the bare name.
std::string findBin(const std::string& name, const std::vector<std::string>& dirs);

// The located tools. The first call of any of these runs the search for both.
std::string FFmpegPath();
std::string FFprobePath();
// True when ffmpeg was found at a full path (shipped copy or PATH), false for the bare name.
bool UsingBundledFFmpeg();

}  // namespace vidmora::converter
