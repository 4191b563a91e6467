/*
 * Locates ffmpeg and ffprobe once and hands out the stored paths. The three public getters share
 * one once_flag, so whichever is called first, from any thread, fills both strings, and they are
 * only read afterwards. The search goes from the running executable's path to candidate folders,
 * then to PATH, then falls back to the bare name.
 */
#include "converter/bin.h"

#include "base/process.h"
#include "converter/file_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace vidmora::converter {

namespace {

std::string ffmpegPath;
std::string ffprobePath;
std::once_flag binOnce;

void initBinPaths() {
    auto dirs = candidateDirs();
    ffmpegPath = findBin("ffmpeg", dirs);
    ffprobePath = findBin("ffprobe", dirs);
}

std::string readSelfExe() {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink adds no terminator and cuts long paths silently, so a completely filled buffer is
    // treated as a cut path and gives an empty result.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace

std::vector<std::string> candidateDirs(const std::string& exePath) {
    if (exePath.empty()) return {};
    // An unresolvable path stands for the working folder, so the candidates become relative
    // to it (findBin makes them absolute).
    std::string resolved;
    // Given a null buffer, realpath allocates the result, which must be freed here.
    if (char* real = ::realpath(exePath.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    std::string dir = resolved.empty() ? "." : dirName(resolved);
    return {joinPath(dir, "../Resources/bin"), dir, joinPath(dir, "../bin")};
}

std::vector<std::string> candidateDirs() { return candidateDirs(readSelfExe()); }

std::string findBin(const std::string& name, const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        std::string path = joinPath(dir, name);
        struct stat st {};
        // stat follows symbolic links, so a dangling link is skipped and the next folder is tried.
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        auto abs = absolutePath(path);
        if (abs) return *abs;
    }
    if (auto found = lookPath(name)) return *found;
    return name;
}

std::string FFmpegPath() {
    std::call_once(binOnce, initBinPaths);
    return ffmpegPath;
}

std::string FFprobePath() {
    std::call_once(binOnce, initBinPaths);
    return ffprobePath;
}

bool UsingBundledFFmpeg() {
    std::call_once(binOnce, initBinPaths);
    const std::string& path = ffmpegPath;
    // Only an absolute path counts; the bare-name fallback gives false.
    return !path.empty() && path != "ffmpeg" && path.front() == '/';
}

}  // namespace vidmora::converter
