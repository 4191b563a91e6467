#include "server/segment_maker.h"

#include "base/kill_after.h"
#include "base/process.h"
#include "base/trim.h"
#include "server/fragment_trim.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vidmora::server {

namespace {

// ffmpeg moves a seek this much earlier when any stream reorders frames (B-frames), to be
// sure of landing before the point in decode order; we aim that much later to land on the
// cut's own key frame and not the one before.
constexpr double kReorderSeekAllowance = 3.0 / 23.0 + 0.0001;
// How far an encoded stream reads past the cut; its filter drops what lies beyond.
constexpr double kReadPastEnd = 1.0;
constexpr std::size_t kStderrTail = std::size_t{16} * 1024;
constexpr std::string_view kFragmentFlags = "frag_keyframe+empty_moov+default_base_moof+frag_discont+delay_moov";

const converter::VideoStream* videoOf(const converter::SourceInfo& source, int index) {
    auto it = std::ranges::find(source.video, index, &converter::VideoStream::index);
    return it == source.video.end() ? nullptr : &*it;
}

std::string seconds(double s) { return fmt::format("{:.6f}", s); }

}  // namespace

std::vector<std::string> segmentArgs(const SegmentSource& job) {
    const converter::SourceInfo& source = job.source;
    const converter::VideoStream* video = videoOf(source, job.plan.video);
    const double fps = video != nullptr ? converter::assumedFrameRate(*video).value() : 0;
    // Past the key frame, but less than a frame: a seek exactly at its time lands on the one
    // before in Matroska.
    const double nudge = std::min(0.01, fps > 0 ? 0.5 / fps : 0.01);
    const bool reorders = std::ranges::any_of(source.video, [](const auto& v) { return v.reorderDepth > 0; });
    const double offset = job.cut.start - source.startSeconds;  // -ss counts from the file's start
    const bool seeks = offset > nudge;
    const double end = job.cut.start + job.cut.duration;
    // MPEG streams have no index: ffmpeg's search by time lands on the first key frame at or
    // after the point, so there we aim at the key frame itself.
    const bool searchesForward = source.formatName.starts_with("mpeg");
    const double readFrom = !seeks            ? 0
                            : searchesForward ? offset
                                              : offset + nudge + (reorders ? kReorderSeekAllowance : 0);

    // Video and sound are read as two inputs of the same file, so each gets its own end:
    // ffmpeg stops a copied stream at the cut exactly, while an encoded one reads on and is
    // cut by its filter (the input's own limit would count from its first frame).
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-v", "error", "-copyts"};
    int inputs = 0;
    auto input = [&](bool exactEnd) {
        // Accurate seek would trim encoded audio at each cut and leave gaps between segments.
        if (seeks) args.insert(args.end(), {"-noaccurate_seek", "-ss", seconds(readFrom)});
        if (!job.last)
            args.insert(args.end(),
                        {"-t", seconds(end - source.startSeconds - readFrom + (exactEnd ? 0 : kReadPastEnd))});
        args.insert(args.end(), {"-i", job.path});
        return inputs++;
    };
    const int videoInput = video != nullptr ? input(job.plan.copyVideo) : -1;
    const int audioInput = job.plan.audio >= 0 ? input(job.plan.copyAudio) : -1;
    args.insert(args.end(), {"-map_metadata", "-1", "-map_chapters", "-1"});
    if (video != nullptr) {
        args.insert(args.end(), {"-map", fmt::format("{}:{}", videoInput, video->index)});
        if (job.plan.copyVideo) {
            args.insert(args.end(), {"-c:v", "copy"});
            // Safari plays HEVC in fMP4 only under this sample entry.
            if (video->codec == "hevc") args.insert(args.end(), {"-tag:v", "hvc1"});
        } else {
            std::string chain = job.last ? "" : fmt::format("trim=end={},", seconds(end));
            chain +=
                "scale='min(iw,1920)':'min(ih,1080)':force_original_aspect_ratio=decrease:force_divisible_by=2,"
                "format=yuv420p";
            args.insert(args.end(), {"-vf", chain, "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high",
                                     "-level:v", "4.0", "-crf", "21", "-maxrate", "10M", "-bufsize", "20M",
                                     // The segment must begin with a picture decodable alone.
                                     "-force_key_frames", "expr:eq(n,0)"});
        }
    }
    if (audioInput >= 0) {
        args.insert(args.end(), {"-map", fmt::format("{}:{}", audioInput, job.plan.audio)});
        if (job.plan.copyAudio) {
            args.insert(args.end(), {"-c:a", "copy"});
            // AAC from a TS comes in ADTS frames, which MP4 does not carry; elsewhere the filter
            // passes it through. Only for AAC: other codecs would be damaged by it.
            auto audio = std::ranges::find(source.audio, job.plan.audio, &converter::AudioStream::index);
            if (audio != source.audio.end() && audio->codec == "aac")
                args.insert(args.end(), {"-bsf:a", "aac_adtstoasc"});
        } else {
            std::string trim = seeks ? fmt::format("start={}", seconds(job.cut.start)) : "";
            if (!job.last) trim += fmt::format("{}end={}", trim.empty() ? "" : ":", seconds(end));
            if (!trim.empty()) args.insert(args.end(), {"-af", "atrim=" + trim});
            args.insert(args.end(), {"-c:a", "aac", "-profile:a", "aac_low", "-ac", "2", "-b:a", "160k"});
        }
    }
    args.insert(args.end(), {"-f", "mp4", "-movflags", std::string(kFragmentFlags), "pipe:1"});
    return args;
}

Result<MadeSegment> splitSegment(std::string_view mp4) {
    std::size_t at = 0;
    std::size_t initEnd = 0;
    bool sawMoof = false;
    while (at + 8 <= mp4.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(mp4.data() + at);
        std::uint64_t size =
            (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) | p[3];
        const std::string_view type = mp4.substr(at + 4, 4);
        if (size == 1 && at + 16 <= mp4.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | p[i];
        } else if (size == 0) {
            size = mp4.size() - at;
        }
        if (size < 8 || size > mp4.size() - at) return fail(fmt::format("box {} runs past the end", type));
        if (type == "moov") initEnd = at + size;
        if (type == "moof") sawMoof = true;
        at += size;
    }
    if (initEnd == 0) return fail("no init section");
    if (!sawMoof) return fail("no media in the segment");
    return MadeSegment{std::string(mp4.substr(0, initEnd)), std::string(mp4.substr(initEnd))};
}

Result<MadeSegment> makeSegment(const std::string& ffmpeg, const SegmentSource& job, std::chrono::milliseconds limit,
                                const std::stop_token& cancel) {
    std::stop_source kill;
    KillAfter deadline(kill, limit);
    std::stop_callback forward(cancel, [&kill] { kill.request_stop(); });
    auto child = ChildProcess::start({.program = ffmpeg,
                                      .args = segmentArgs(job),
                                      .stdoutMode = OutputMode::Capture,
                                      .stderrMode = ErrorOutputMode::Capture,
                                      .cancel = kill.get_token(),
                                      .stderrTailBytes = kStderrTail,
                                      .niceness = kSegmentNiceness});
    if (!child) return fail(Error::wrap("ffmpeg: ", child.error()));
    auto status = child->wait();
    if (deadline.fired())
        return fail(fmt::format("not made within {} s", std::chrono::duration<double>(limit).count()));
    if (cancel.stop_requested()) return fail("cancelled");
    if (!status) {
        const std::string_view err = trimAsciiSpace(child->stderrText());
        if (err.empty()) return fail("ffmpeg: " + status.error().message());
        return fail(fmt::format("ffmpeg: {} ({})", status.error().message(), err));
    }
    auto split = splitSegment(child->stdoutText());
    if (!split) return fail(Error::wrap("ffmpeg's output: ", split.error()));
    const double end = job.last ? INFINITY : job.cut.start + job.cut.duration;
    auto trimmed = dropVideoFrom(split->init, split->media, end);
    if (!trimmed) return fail(Error::wrap("ffmpeg's output: ", trimmed.error()));
    split->media = std::move(*trimmed);
    return split;
}

}  // namespace vidmora::server
