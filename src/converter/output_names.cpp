#include "converter/output_names.h"

#include "base/path_text.h"
#include "base/quote.h"
#include "converter/file_names.h"
#include "converter/log_tag.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace vidmora::converter {

namespace {

// Anything at the name counts, a dangling link too: the move would refuse it as well. A
// folder that cannot be looked into holds nothing here; writing there fails with its reason.
bool held(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The MP4 path names the source itself: equal absolute paths, or the same file on disk.
bool isTheSource(const std::string& inputPath, const std::string& videoPath) {
    auto absIn = absolutePath(inputPath);
    auto absOut = absolutePath(videoPath);
    if (absIn && absOut && *absIn == *absOut) return true;
    return sameFile(videoPath, inputPath);
}

Error noFreeName(const OutputNames& names) {
    OutputNames first = names;
    first.number = 1;
    return Error(
        fmt::format("no free name for {}: up to ({}) every one is taken", quote(first.videoPath()), kMaxNumber));
}

// The MP4 names to try from `next` on: only stems whose .vtt is free (the .mp4 itself is
// claimed in one step by the move).
struct VideoCandidates {
    OutputNames next;
    OutputNames last;  // the one handed out most recently
    std::string operator()(std::size_t) {
        while (next.number <= kMaxNumber && held(next.vttPath())) ++next.number;
        if (next.number > kMaxNumber) return {};
        last = next;
        ++next.number;
        return last.videoPath();
    }
};

}  // namespace

std::string OutputNames::stem() const { return number <= 1 ? base : fmt::format("{} ({})", base, number); }
std::string OutputNames::videoPath() const { return joinPath(dir, stem() + ".mp4"); }
std::string OutputNames::vttPath() const { return joinPath(dir, stem() + ".vtt"); }

std::string outputFolderFor(std::string_view inputPath, std::string_view outputDir) {
    return outputDir.empty() ? dirName(inputPath) : cleanPath(outputDir);
}

Result<OutputNames> firstFreeNames(OutputNames from, const StemReserved& reserved) {
    for (; from.number <= kMaxNumber; ++from.number) {
        if (!held(from.videoPath()) && !held(from.vttPath()) && !(reserved && reserved(from))) return from;
    }
    return fail(noFreeName(from));
}

Result<OutputNames> chooseOutputNames(const std::string& inputPath, const std::string& outputDir,
                                      const std::string& base, const StemReserved& reserved) {
    OutputNames names{outputFolderFor(inputPath, outputDir), base.empty() ? baseWithoutExtension(inputPath) : base};
    if (isTheSource(inputPath, names.videoPath())) {
        names.base += "_converted";
        engineLog("output would overwrite input, using base={}", quote(names.base));
    }
    auto free = firstFreeNames(names, reserved);
    if (free && free->number != 1)
        engineLog("{} or its .vtt is taken, using base={}", quote(lastElement(names.videoPath())), quote(free->stem()));
    return free;
}

Result<Committed> commitResults(PendingFile& video, std::optional<PendingFile>& subtitles, const OutputNames& names) {
    VideoCandidates candidates{names, names};
    if (auto placed = video.commit(std::ref(candidates)); !placed) {
        if (placed.error().is(std::errc::file_exists)) return fail(noFreeName(names));
        return fail(placed.error());
    }
    Committed out{candidates.last, false};
    while (subtitles) {
        auto placed = subtitles->commit([&](std::size_t attempt) { return attempt == 0 ? out.names.vttPath() : ""; });
        if (placed) {
            out.subtitles = true;
            break;
        }
        if (!placed.error().is(std::errc::file_exists)) {
            engineLog("no WebVTT: {}", placed.error().message());
            break;
        }
        // Another program took the .vtt's name meanwhile: the video moves on with it, so the
        // two keep one stem and no older .vtt is paired with this video.
        const std::string taken = out.names.vttPath();
        auto moved = claimFreeName(out.names.videoPath(), std::ref(candidates));
        if (!moved) {
            engineLog("no WebVTT: {} was taken meanwhile and the video cannot move on: {}", quote(taken),
                      moved.error().message());
            break;
        }
        out.names = candidates.last;
        engineLog("{} was taken meanwhile, using base={}", quote(taken), quote(out.names.stem()));
    }
    if (!out.subtitles) subtitles.reset();
    return out;
}

}  // namespace vidmora::converter
