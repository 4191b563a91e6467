/*
 * Drives ffprobe and ffmpeg as child processes to turn a source into an MP4, with a WebVTT file
 * beside it when subtitles can be extracted. A run first settles output paths that cannot hit the
 * source, then probes the duration, creates a temporary progress file and starts ffmpeg. While the
 * calling thread waits for ffmpeg, a watcher thread follows the progress file and reports
 * percentages. Subtitles come last and are best effort, so trouble there still leaves a successful
 * conversion. Failures travel back as Result values whose text gains a prefix for the step that
 * failed.
 */
#include "converter/ffmpeg.h"

#include "base/process.h"
#include "base/quote.h"
#include "converter/bin.h"
#include "converter/log_tag.h"
#include "converter/paths.h"

#include <boost/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace vidmora::converter {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
    size_t first = s.find_first_not_of(kSpace);
    // For blank or empty text there is no first character to start from, and substr would throw on
    // npos.
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

// Wraps a cause as "<prefix><cause>", keeping the cause.
Error wrapped(std::string_view prefix, const Error& cause) { return Error::wrap(prefix, cause); }

// The temporary progress file of one run; removed on every way out.
class ProgressFile {
public:
    // mkostemp creates an empty file and replaces the X characters in pattern, so pattern holds
    // the real path afterwards. The descriptor is closed at once because the file is used by name.
    static Result<ProgressFile> create() {
        std::string pattern = joinPath(tempDir(), "vantrel-ffmpeg-progress-XXXXXX");
        // O_CLOEXEC keeps the descriptor out of a child that another thread may start before the
        // close below.
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            return fail(Error::wrap("open " + joinPath(tempDir(), "vantrel-ffmpeg-progress-*") + ": ", Error::fromErrno(errno)));
        }
        ::close(fd);
        return ProgressFile(std::move(pattern));
    }
    // Ownership moves with the path. The source must end up empty, or its destructor would delete
    // the file while the new owner still uses it.
    ProgressFile(ProgressFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ProgressFile& operator=(ProgressFile&&) = delete;
    ~ProgressFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    explicit ProgressFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// stat follows symlinks, so both a symlink and a hard link to the same file count as equal. If
// either path cannot be examined, as when the output does not exist yet, the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The MP4 path names the source itself: equal absolute paths, or the same file on disk.
bool wouldOverwrite(const std::string& inputPath, const std::string& videoPath) {
    auto absIn = absolutePath(inputPath);
    auto absOut = absolutePath(videoPath);
    // Equal text settles it without looking at the disk. When either path cannot be made absolute,
    // the device and inode comparison below decides alone.
    if (absIn && absOut && *absIn == *absOut) return true;
    return sameFile(videoPath, inputPath);
}

}  // namespace

// ---- Probing ----

Result<double> scanFloat(std::string_view text) {
    size_t start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return fail("unexpected EOF");
    text.remove_prefix(start);
    bool plus = text.front() == '+';
    // std::from_chars accepts no leading plus sign, so it is removed by hand.
    if (plus) text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On a range error end points just past the number, so the message quotes the number without
    // the text after it.
    if (ec == std::errc::result_out_of_range) return fail("number out of range: " + quote(text.substr(0, static_cast<size_t>(end - text.data()))));
    // With the plus sign gone, "+-5" would be read as -5; the second test refuses it. Text such as
    // "N/A" fails the first test.
    if (ec != std::errc() || (plus && text.front() == '-')) return fail("expected a number, found " + quote(text.substr(0, 16)));
    return value;
}

// Turns ffprobe's JSON into seconds: {"format":{"duration":"12.5"}} gives 12.5. A wrong type on
// the way is an error, while a missing value is left for scanFloat to refuse.
Result<double> parseDurationOutput(std::string_view output) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(output, ec);
    if (ec) return fail(wrapped("ffprobe parse: ", Error(ec.message())));

    // Only format.duration is read; a missing key or null leaves the duration empty.
    std::string duration;
    auto wrongType = [](std::string_view what) {
        return fail(Error("ffprobe parse: " + std::string(what) + " has an unexpected type"));
    };
    if (!doc.is_null()) {
        if (!doc.is_object()) return wrongType("document");
        if (const auto* format = doc.as_object().if_contains("format"); format && !format->is_null()) {
            if (!format->is_object()) return wrongType("\"format\"");
            if (const auto* d = format->as_object().if_contains("duration"); d && !d->is_null()) {
                // ffprobe writes the duration as a JSON string, so a bare JSON number is refused
                // here.
                if (!d->is_string()) return wrongType("\"format\".\"duration\"");
                duration = d->as_string().c_str();
            }
        }
    }
    // An empty duration fails here as "duration parse: unexpected EOF", so a source without a
    // stated length is an error and not a length of 0.
    auto seconds = scanFloat(duration);
    if (!seconds) return fail(wrapped("duration parse: ", seconds.error()));
    return *seconds;
}

namespace {
// How a user of this platform gets ffmpeg; named in the hint when ffprobe says nothing.
#ifdef __APPLE__
constexpr std::string_view kInstallCommand = "brew install ffmpeg";
#else
constexpr std::string_view kInstallCommand = "sudo apt install ffmpeg";
#endif
}  // namespace

// Standard error is merged into the captured output so that a failure can quote what ffprobe said
// about the file.
Result<double> GetDuration(const std::string& path) {
    ChildRun run = runChild({
        .program = FFprobePath(),
        .args = {"-v", "error", "-show_format", "-of", "json", toolPathArg(path)},
        .stdoutMode = OutputMode::Capture,
        .stderrMode = ErrorOutputMode::IntoStdout,
    });
    if (!run.status) {
        std::string_view said = trimSpace(run.stdoutText);
        const Error& cause = run.status.error();
        // ffprobe's own words follow the process error in brackets. With no output at all the tool
        // may be missing, so the message below gives the install command instead.
        if (!said.empty()) return fail(Error(fmt::format("ffprobe: {} ({})", cause.message(), said), cause));
        return fail(Error(fmt::format("ffprobe: {} (no output — try installing ffmpeg: {})", cause.message(), kInstallCommand), cause));
    }
    return parseDurationOutput(run.stdoutText);
}

// The arguments limit the JSON to the index of subtitle streams, so finding the key "index"
// anywhere means there is at least one and no parsing is needed. Standard error is discarded to
// keep it out of that search.
Result<bool> HasSubtitles(const std::string& path) {
    ChildRun run = runChild({
        .program = FFprobePath(),
        .args = {"-v", "quiet", "-select_streams", "s", "-show_entries", "stream=index", "-of", "json", toolPathArg(path)},
        .stdoutMode = OutputMode::Capture,
        .stderrMode = ErrorOutputMode::Discard,
    });
    if (!run.status) return fail(wrapped("ffprobe subtitles: ", run.status.error()));
    return run.stdoutText.find("\"index\"") != std::string::npos;
}

// ---- Subtitles ----

Result<void> extractSubtitlesToVTT(std::stop_token ctx, const std::string& inputPath, const std::string& vttPath) {
    // "0:s:0" picks the first subtitle stream of the only input, and -y replaces an existing file
    // without asking. Both output streams are captured together and used only as the error text.
    ChildRun run = runChild({
        .program = FFmpegPath(),
        .args = {"-i", toolPathArg(inputPath), "-map", "0:s:0", "-c:s", "webvtt", "-y", toolPathArg(vttPath)},
        .stdoutMode = OutputMode::Capture,
        .stderrMode = ErrorOutputMode::IntoStdout,
        .cancel = ctx,
    });
    if (!run.status) {
        const Error& cause = run.status.error();
        return fail(Error(fmt::format("ffmpeg subtitles: {}: {}", cause.message(), run.stdoutText), cause));
    }
    return ok();
}

// ---- Output folder ----

Result<void> EnsureOutputDir(const std::string& dir) {
    // Works from the wanted folder upwards: each call makes sure of its parent before it creates
    // its own level. A path that exists but is not a folder fails with ENOTDIR.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return fail(Error::wrap("mkdir " + dir + ": ", Error::fromErrno(ENOTDIR)));
    }
    // Trailing slashes would make the folder its own parent. "/x/y/" is cut to "/x/y", whose last
    // slash gives the parent "/x"; the size test keeps "/" itself.
    std::string_view trimmed = dir;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    // A slash at position 0 means the parent is the root, and no slash means the current folder;
    // neither has to be created, so the recursion ends there.
    if (size_t slash = trimmed.rfind('/'); slash != std::string_view::npos && slash > 0) {
        if (auto parent = EnsureOutputDir(std::string(trimmed.substr(0, slash))); !parent) return parent;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        // Saved now because the lstat below may overwrite errno, and the message must give the
        // mkdir error.
        int err = errno;
        // Someone else may have made it in the meantime.
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
        return fail(Error::wrap("mkdir " + dir + ": ", Error::fromErrno(err)));
    }
    return ok();
}

// ---- Conversion run ----

std::string tempDir() {
    const char* env = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    return env && *env ? env : "/tmp";
}

Result<OutputPaths> decideOutputPaths(const std::string& inputPath, const std::string& outputDir, std::string base) {
    if (base.empty()) base = baseWithoutExtension(inputPath);
    // The paths are built from the base before any check. An existing file that is not the source
    // does not change the name.
    OutputPaths paths{base, joinPath(outputDir, base + ".mp4"), joinPath(outputDir, base + ".vtt")};
    if (!wouldOverwrite(inputPath, paths.videoPath)) return paths;

    // Both names change together so that the video and its subtitles keep one base: source
    // "/v/a.mp4" written to "/v" gives "a_converted.mp4" and "a_converted.vtt".
    paths.base = base + "_converted";
    paths.videoPath = joinPath(outputDir, paths.base + ".mp4");
    paths.vttPath = joinPath(outputDir, paths.base + ".vtt");
    engineLog("output would overwrite input, using base={}", quote(paths.base));
    // ffmpeg -y truncates its output before reading the input, so a "_converted" name that
    // is itself the source (a hard link or symlink to it) would destroy the source.
    if (wouldOverwrite(inputPath, paths.videoPath)) {
        return fail("output path: " + quote(paths.videoPath) + " is the source file itself");
    }
    return paths;
}

// The order is part of the meaning: ffmpeg applies file options to the next file named, so the
// preset's input arguments stand before -i and the encoding arguments between the input and the
// output path, which comes last.
std::vector<std::string> conversionArgs(const std::string& inputPath, const std::string& progressPath,
                                        const Preset& preset, const std::string& videoPath) {
    std::vector<std::string> args(preset.InputArgs);
    // -stats_period makes ffmpeg update the progress file about every half second, which bounds
    // how fine the reported progress can be.
    args.insert(args.end(), {"-i", toolPathArg(inputPath), "-progress", toolPathArg(progressPath), "-stats_period", "0.5"});
    if (!preset.EncoderFilters.empty()) {
        std::string chain;
        // The filters become one comma-separated chain, applied in list order: "format=nv12" and
        // "hwupload" give "format=nv12,hwupload".
        for (const auto& f : preset.EncoderFilters) chain += (chain.empty() ? "" : ",") + f;
        args.insert(args.end(), {"-vf", chain});
    }
    args.insert(args.end(), preset.VideoArgs.begin(), preset.VideoArgs.end());
    args.insert(args.end(), preset.AudioArgs.begin(), preset.AudioArgs.end());
    args.insert(args.end(), preset.MuxArgs.begin(), preset.MuxArgs.end());
    args.push_back(toolPathArg(videoPath));
    return args;
}

// Trims the text as a whole, splits it at newlines and keeps the end. Text of nothing but blanks
// still gives the heading, followed by one empty line.
std::string ffmpegErrorTail(std::string_view stderrText) {
    if (stderrText.empty()) return {};
    std::string_view text = trimSpace(stderrText);
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // With 8 lines the tail starts at index 3 and holds the last five; with five or fewer it
    // starts at 0.
    size_t first = lines.size() > 5 ? lines.size() - 5 : 0;
    std::string tail = "\nLast ffmpeg output: ";
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first) tail += " | ";
        tail += lines[i];
    }
    return tail;
}

// stats may be null. The result carries the paths really used, which can differ from the requested
// base.
Result<ConvertOutput> convertToMP4(std::stop_token ctx, const std::string& inputPath, const std::string& outputDir,
                                   const std::string& base, const Preset& preset, const ProgressCallback& onProgress,
                                   RunStats* stats) {
    // Decided before any process starts, so a run that could only write onto its source ends
    // without touching it.
    auto paths = decideOutputPaths(inputPath, outputDir, base);
    if (!paths) return fail(paths.error());

    auto probed = GetDuration(inputPath);
    if (!probed) return fail(wrapped("get duration: ", probed.error()));
    const double duration = usableDurationSeconds(*probed);
    engineLog("duration={:.2f}s, starting ffmpeg with -progress file", duration);

    // Declared before the child and the watcher, so it is destroyed after them and the file stays
    // in place while either may use it.
    auto progressFile = ProgressFile::create();
    if (!progressFile) return fail(wrapped("create progress file: ", progressFile.error()));

    auto child = ChildProcess::start({
        .program = FFmpegPath(),
        .args = conversionArgs(inputPath, progressFile->path(), preset, paths->videoPath),
        .stdoutMode = OutputMode::Discard,
        .stderrMode = ErrorOutputMode::Capture,
        .cancel = ctx,
    });
    if (!child) return fail(wrapped("ffmpeg start: ", child.error()));

    WatcherStats watcherStats;
    Result<void> status;
    {
        // The thread is joined at the end of this block. That makes watcherStats readable
        // afterwards without a lock, and keeps progressFile, duration and onProgress alive for as
        // long as the lambda refers to them. The duration is passed on in microseconds: 12.5 s
        // becomes 12500000.
        std::jthread watcher([&](std::stop_token stop) {
            watcherStats = watchProgress(ctx, stop, progressFile->path(), duration * 1e6, onProgress);
        });
        status = child->wait();
        // ffmpeg has ended, successfully or not, so the watcher is told to finish before the join.
        watcher.request_stop();
    }
    // Filled in before the status is checked, so a failed run reports its measurements too.
    if (stats) stats->watcher = watcherStats;
    if (!status) {
        const Error& cause = status.error();
        return fail(Error("ffmpeg: " + cause.message() + ffmpegErrorTail(child->stderrText()), cause));
    }

    // The watcher has been joined by now, so no lower percentage from it can arrive after the 100.
    if (onProgress) onProgress(100);

    ConvertOutput out{paths->videoPath, {}};
    auto hasSubs = HasSubtitles(inputPath);
    // vttPath is set only when the probe worked, found a stream and the extraction succeeded. In
    // every other case it stays empty and the MP4 is still returned.
    if (hasSubs && *hasSubs && extractSubtitlesToVTT(ctx, inputPath, paths->vttPath)) out.vttPath = paths->vttPath;
    return out;
}

Result<ConvertOutput> ConvertToMP4WithBase(std::stop_token ctx, const std::string& inputPath,
                                           const std::string& outputDir, const std::string& base,
                                           const Preset& preset, const ProgressCallback& onProgress) {
    return convertToMP4(std::move(ctx), inputPath, outputDir, base, preset, onProgress, nullptr);
}

}  // namespace vidmora::converter
