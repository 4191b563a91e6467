/*
 * Turns one source file into an MP4, and a WebVTT file where possible, by running ffmpeg as a
 * child process. A run goes from probe to adaptation, to an argument list, to the child, and a
 * second thread follows the progress file while the calling thread waits. Both results are first
 * written to pending files owned by local objects, so an early return drops them without any
 * clean-up code. The real names are taken in the last step, after ffmpeg has succeeded and the
 * subtitles are written or given up.
 */
#include "converter/conversion.h"

#include "base/file_io.h"
#include "base/process.h"
#include "base/temp_file.h"
#include "converter/bin.h"
#include "converter/copy_checks.h"
#include "converter/file_names.h"
#include "converter/log_tag.h"
#include "converter/probe.h"
#include "converter/subtitles.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace vidmora::converter {

namespace {

// Wraps a cause as "<prefix><cause>", keeping the cause.
Error wrapped(std::string_view prefix, const Error& cause) { return Error::wrap(prefix, cause); }

}  // namespace

// ---- Output folder ----

Result<void> EnsureOutputDir(const std::string& dir) { return mkdirAll(dir, 0755, ReasonCase::AsGiven); }

// ---- Conversion run ----

namespace {
// A named empty list of the same const type as the preset's, so the conditional in conversionArgs
// can pass either one by reference without copying.
const std::vector<std::string> kNone;
}  // namespace

std::vector<std::string> conversionArgs(const std::string& inputPath, const std::string& progressPath,
                                        const Preset& preset, const Adaptation& adaptation,
                                        const std::string& videoPath) {
    std::vector<std::string> args{"-hide_banner"};
    // ffmpeg applies an option to the next file named after it, so these must stand before -i;
    // after it they would be taken as output options.
    if (!adaptation.copyVideo) args.insert(args.end(), preset.InputArgs.begin(), preset.InputArgs.end());
    // The period is written as decimal seconds, whatever unit the constant is declared in: 250 ms
    // would become "0.25".
    args.insert(args.end(), {"-i", toolPathArg(inputPath), "-progress", toolPathArg(progressPath), "-stats_period",
                             fmt::format("{}", std::chrono::duration<double>(kProgressPeriod).count())});
    args.insert(args.end(), adaptation.maps.begin(), adaptation.maps.end());
    const bool encodeVideo = adaptation.hasVideo && !adaptation.copyVideo;
    auto filters = videoFilterArgs(adaptation.videoFilters, encodeVideo ? preset.EncoderFilters : kNone);
    args.insert(args.end(), filters.begin(), filters.end());
    if (adaptation.copyVideo) {
        args.insert(args.end(), {"-c:v", "copy"});
    } else {
        // A source without video comes this way too; no video stream is mapped then, so these
        // options have nothing to act on.
        args.insert(args.end(), preset.VideoArgs.begin(), preset.VideoArgs.end());
    }
    // Placed after the preset's arguments because ffmpeg uses the last value when an option is
    // repeated for the same stream.
    args.insert(args.end(), adaptation.outputArgs.begin(), adaptation.outputArgs.end());
    // An encoder given its own rate control keeps it.
    if (std::find(preset.VideoArgs.begin(), preset.VideoArgs.end(), "-maxrate") == preset.VideoArgs.end()) {
        args.insert(args.end(), adaptation.rateLimits.begin(), adaptation.rateLimits.end());
    }
    if (adaptation.copyAudio) {
        args.insert(args.end(), {"-c:a", "copy"});
    } else {
        args.insert(args.end(), preset.AudioArgs.begin(), preset.AudioArgs.end());
    }
    args.insert(args.end(), preset.MuxArgs.begin(), preset.MuxArgs.end());
    // The output path closes the list, since the output options count only for a file named after
    // them.
    args.push_back(toolPathArg(videoPath));
    return args;
}

namespace {

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop: "a" to "aa" in "aba" gives "aabaa". An empty search text would match at every
// position, hence the early return.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A last line without a newline counts as well: find gives npos, min turns that into the text's
// size, and the next start lies past the end, which stops the loop. The lines are copied, so the
// result outlives the text passed in.
std::vector<std::string> levelWarnings(std::string_view stderrText) {
    std::vector<std::string> found;
    for (size_t start = 0; start < stderrText.size();) {
        size_t nl = std::min(stderrText.find('\n', start), stderrText.size());
        std::string_view line = stderrText.substr(start, nl - start);
        if (line.find("level limit") != std::string_view::npos) found.emplace_back(line);
        start = nl + 1;
    }
    return found;
}

// The subtitle file of a run, written complete under a temporary name; none when the source
// has no text subtitles or they cannot be read (which does not fail the run, unless the run
// was cancelled meanwhile).
Result<std::optional<PendingFile>> writeSubtitles(std::stop_token cancel, const std::string& inputPath,
                                                  const SourceInfo& source, const Adaptation& adaptation,
                                                  const std::string& vttPath) {
    if (!adaptation.subtitle) return std::optional<PendingFile>();
    auto vtt = extractWebVtt(cancel, inputPath, *adaptation.subtitle, source.startSeconds);
    if (!vtt) {
        // A cancelled extraction looks like an unreadable subtitle stream, so the token tells them
        // apart; otherwise a cancelled run would go on to commit its video.
        if (cancel.stop_requested()) return fail(vtt.error());
        engineLog("no WebVTT: {}", vtt.error().message());
        return std::optional<PendingFile>();
    }
    auto file = PendingFile::create(vttPath);
    // From here on errors do fail the run: the subtitles were readable, and it is the output
    // folder that refused them.
    if (!file) return fail(wrapped("create subtitle file: ", file.error()));
    if (auto written = writeWholeFile(file->path(), *vtt); !written) {
        return fail(wrapped("write subtitle file: ", written.error()));
    }
    // Moving hands over the duty to remove the temporary file; it now ends with the caller's
    // object unless committed.
    return std::optional<PendingFile>(std::move(*file));
}

}  // namespace

Result<ConvertOutput> convertToMP4(std::stop_token cancel, const std::string& inputPath, const std::string& outputDir,
                                   const Preset& preset, const ProgressCallback& onProgress,
                                   const ConvertOptions& options) {
    auto names = chooseOutputNames(inputPath, outputDir);
    if (!names) return fail(names.error());
    return convertToMP4(std::move(cancel), inputPath, *names, preset, onProgress, options);
}

Result<ConvertOutput> convertToMP4(std::stop_token cancel, const std::string& inputPath, const OutputNames& names,
                                   const Preset& preset, const ProgressCallback& onProgress,
                                   const ConvertOptions& options) {
    RunStats* stats = options.stats;

    const auto probeStart = std::chrono::steady_clock::now();
    auto source = probeSource(inputPath);
    // Taken before the error check, so a failed probe is timed too.
    if (stats) stats->probeTime = std::chrono::steady_clock::now() - probeStart;
    if (!source) return fail(wrapped("get duration: ", source.error()));
    const auto limits = limitsOf(preset.target);
    auto adaptation = adaptSource(*source, preset.target, limits, options.streamCopy);
    if (!adaptation) return fail(adaptation.error());
    if (adaptation->copyVideo) {
        // Only a stream that may be copied pays for a look across the file.
        const auto checkStart = std::chrono::steady_clock::now();
        // Dereferenced below without a check: copyVideo must imply that videoIndex is the index of
        // one of source->video's streams.
        auto chosen = std::find_if(source->video.begin(), source->video.end(),
                                   [&](const VideoStream& v) { return v.index == adaptation->videoIndex; });
        auto frames = sampleFrames(cancel, inputPath, *source, *chosen);
        if (stats) stats->copyCheckTime = std::chrono::steady_clock::now() - checkStart;
        if (!frames && cancel.stop_requested()) return fail(frames.error());
        // A failed check does not fail the run; its reason is stored like a real change of
        // picture. Any non-empty text makes the adaptation be worked out anew with that knowledge,
        // replacing maps, filters and notes together.
        source->pictureChange = frames
                                    ? pictureChange(*chosen, *frames)
                                    : "the picture could not be checked across the file: " + frames.error().message();
        if (!source->pictureChange.empty())
            adaptation = adaptSource(*source, preset.target, limits, options.streamCopy);
        if (!adaptation) return fail(adaptation.error());
    }

    if (!source->durationSeconds) engineLog("the source does not say how long it is; progress counts from 1 s");
    const double duration = usableDurationSeconds(source->durationSeconds.value_or(0));
    engineLog("duration={:.2f}s, starting ffmpeg with -progress file", duration);
    for (const auto& note : adaptation->notes) engineLog("{}", note);

    auto progressFile = TempFile::create(tempDir(), kProgressFilePrefix);
    if (!progressFile) return fail(wrapped("create progress file: ", progressFile.error()));
    auto video = PendingFile::create(names.videoPath());
    if (!video) return fail(wrapped("create output file: ", video.error()));

    auto args = conversionArgs(inputPath, progressFile->path(), preset, *adaptation, video->path());
    // Copied here because the list is moved into the child's options next.
    if (stats) stats->ffmpegArgs = args;
    auto child = ChildProcess::start({
        .program = FFmpegPath(),
        .args = std::move(args),
        .stdoutMode = OutputMode::Discard,
        .stderrMode = ErrorOutputMode::Capture,
        .cancel = cancel,
        .stderrTailBytes = kErrorTailBytes,
    });
    if (!child) return fail(wrapped("ffmpeg start: ", child.error()));

    WatcherStats watcherStats;
    Result<void> status;
    {
        // The thread uses locals by reference, so it lives in its own block: the closing brace
        // joins it, and only then is watcherStats read.
        std::jthread watcher([&](std::stop_token stop) {
            watcherStats = watchProgress(cancel, stop, progressFile->path(), duration * 1e6, onProgress);
        });
        status = child->wait();
        // Tells the watcher that ffmpeg has ended, whether it succeeded or not.
        watcher.request_stop();
    }
    if (stats) stats->watcher = watcherStats;
    if (!status) {
        const Error& cause = status.error();
        // ffmpeg names the file it was writing; the user knows it by its real name.
        std::string tail = ffmpegErrorTail(child->stderrText());
        replaceAll(tail, video->path(), names.videoPath());
        return fail(Error("ffmpeg: " + cause.message() + tail, cause));
    }

    // An encoder that had to break the level it labels the stream with says so; the adaptation
    // is there to prevent it, so it is worth a line when it happens anyway.
    for (const auto& line : levelWarnings(child->stderrText())) engineLog("encoder warning: {}", line);
    // The watcher has been joined, so this call cannot overlap one of its own and is the last. It
    // means ffmpeg is done, not that the files have their names yet.
    if (onProgress) onProgress(100);

    auto subtitles = writeSubtitles(cancel, inputPath, *source, *adaptation, names.vttPath());
    if (!subtitles) return fail(subtitles.error());
    // Names may change at this point, so the answer is built from what was committed, not from the
    // names asked for.
    auto committed = commitResults(*video, *subtitles, names);
    if (!committed) return fail(committed.error());
    return ConvertOutput{committed->names.videoPath(), committed->subtitles ? committed->names.vttPath() : ""};
}

}  // namespace vidmora::converter
