/*
 * Builds an ffprobe command that samples key frames across a source, parses its listing, and turns
 * the findings into a reason to refuse a stream copy. sampleFrames joins the argument builder, the
 * child run and the parser; pictureChange then compares its frames with the probe's values.
 * copyRefusal starts no process: it reads SourceInfo::pictureChange, which must be filled in
 * before it is asked. Reasons are plain strings, and an empty one means no objection.
 */
#include "converter/copy_checks.h"

#include "base/process.h"
#include "converter/bin.h"
#include "converter/error_tail.h"
#include "converter/file_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace vidmora::converter {

std::vector<std::string> frameSampleArgs(const std::string& path, int streamIndex, double start,
                                         std::optional<double> duration) {
    // The last window starts kSampleSeconds before the end so that it still has something to read:
    // 72 s leaves a span of 70, and the eight windows start 0, 10, 20 and so on up to 70 s after
    // start. A source shorter than one window gives span 0, so they all coincide.
    const double span = std::max(0.0, duration.value_or(0) - kSampleSeconds);
    const int places = duration ? kSamplePlaces : 1;
    std::string intervals;
    for (int k = 0; k < places; ++k) {
        // A single place would make places - 1 zero, hence the branch.
        const double at = start + (places > 1 ? span * k / (places - 1) : 0);
        intervals += fmt::format("{}{:.3f}%+{}", intervals.empty() ? "" : ",", at, kSampleSeconds);
    }
    // Key frames only: a window may begin mid-GOP, and decoding them alone is what keeps this cheap.
    return {"-v",
            "error",
            "-select_streams",
            std::to_string(streamIndex),
            "-skip_frame",
            "nokey",
            "-read_intervals",
            intervals,
            "-show_entries",
            "frame=width,height,pix_fmt",
            "-of",
            "csv=p=0",
            toolPathArg(path)};
}

std::vector<SampledFrame> parseSampledFrames(std::string_view csv) {
    std::vector<SampledFrame> frames;
    while (!csv.empty()) {
        std::string_view line = csv.substr(0, csv.find('\n'));
        // The last line may lack its newline; min keeps the cut within the text.
        csv.remove_prefix(std::min(csv.size(), line.size() + 1));
        SampledFrame f;
        const char* end = line.data() + line.size();
        auto w = std::from_chars(line.data(), end, f.width);
        if (w.ec != std::errc() || w.ptr == end || *w.ptr != ',') continue;
        auto h = std::from_chars(w.ptr + 1, end, f.height);
        if (h.ec != std::errc() || h.ptr == end || *h.ptr != ',') continue;
        std::string_view format(h.ptr + 1, static_cast<std::size_t>(end - h.ptr - 1));
        // Cut at the next comma, so further fields on the line do not end up in the format.
        f.pixelFormat = std::string(format.substr(0, format.find(',')));
        frames.push_back(std::move(f));
    }
    return frames;
}

std::string pictureChange(const VideoStream& v, const std::vector<SampledFrame>& frames) {
    for (const SampledFrame& f : frames) {
        if (f.width != v.width || f.height != v.height) {
            return fmt::format("the picture size changes within the file ({}x{}, then {}x{})", v.width, v.height,
                               f.width, f.height);
        }
        // Without a format from the probe there is nothing to compare, so just the size counts.
        if (!v.pixelFormat.empty() && f.pixelFormat != v.pixelFormat) {
            return fmt::format("the pixel format changes within the file ({}, then {})", v.pixelFormat, f.pixelFormat);
        }
    }
    return {};
}

std::string incompleteTimestamps(const SourceInfo& source, const VideoStream& v) {
    // Without reordering, decoding order is display order, so missing times do no harm.
    if (v.reorderDepth <= 0) return {};
    if (source.formatName == "h264") return "a raw H.264 stream with B-frames has no presentation times";
    if (source.formatName == "avi") return "an AVI with B-frames has no presentation times";
    return {};
}

std::string copyRefusal(const SourceInfo& source, const VideoStream& v) {
    if (std::string why = incompleteTimestamps(source, v); !why.empty()) return why;
    return source.pictureChange;
}

Result<std::vector<SampledFrame>> sampleFrames(std::stop_token cancel, const std::string& path,
                                               const SourceInfo& source, const VideoStream& v) {
    ChildRun run = runChild({
        .program = FFprobePath(),
        .args = frameSampleArgs(path, v.index, source.startSeconds, source.durationSeconds),
        .stdoutMode = OutputMode::Capture,
        .stderrMode = ErrorOutputMode::Capture,
        .cancel = std::move(cancel),
        .stderrTailBytes = kErrorTailBytes,
    });
    if (!run.status) {
        const Error& cause = run.status.error();
        return fail(Error("ffprobe: " + cause.message() + ffmpegErrorTail(run.stderrText), cause));
    }
    // A successful run that listed no frames gives an empty vector, which pictureChange takes as
    // no change.
    return parseSampledFrames(run.stdoutText);
}

}  // namespace vidmora::converter
