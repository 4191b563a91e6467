#include "server/segment_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vidmora::server {

namespace {

// ffmpeg moves a seek this much earlier when any stream reorders frames (B-frames), to be
// sure of landing before the point in decode order; we aim that much later to land on the
// cut's own key frame and not the one before.
constexpr double kReorderSeekAllowance = 3.0 / 23.0 + 0.0001;
// How far an encoded stream reads past the cut; its filter drops what lies beyond.
constexpr double kReadPastEnd = 1.0;
constexpr std::string_view kFragmentFlags = "frag_keyframe+empty_moov+default_base_moof+frag_discont+delay_moov";

const converter::VideoStream* videoOf(const converter::SourceInfo& source, int index) {
    auto it = std::ranges::find(source.video, index, &converter::VideoStream::index);
    return it == source.video.end() ? nullptr : &*it;
}

const converter::AudioStream* audioOf(const converter::SourceInfo& source, int index) {
    auto it = std::ranges::find(source.audio, index, &converter::AudioStream::index);
    return it == source.audio.end() ? nullptr : &*it;
}

// The rate the encoder keeps, which the init section names; 0 when the file does not say.
int soundRate(const SegmentSource& job) {
    const converter::AudioStream* audio = audioOf(job.source, job.plan.audio);
    return audio != nullptr && audio->sampleRate > 0 ? audio->sampleRate : 0;
}

constexpr double kAacFrameSamples = 1024;

// Where encoded sound alone begins (segment_args.h): on a grid of AAC frames counted from the
// file's time 0, so that pieces made apart put their frames at the same times, one frame ahead
// of the frame the cut lies in, after one more that warms the encoder up.
struct SoundLead {
    double encodeFrom = 0;
    double keepFrom = 0;
    double frame = 0;
};
std::optional<SoundLead> soundLead(const SegmentSource& job) {
    const int rate = soundRate(job);
    if (job.plan.video >= 0 || job.plan.copyAudio || rate == 0) return std::nullopt;
    const double frame = kAacFrameSamples / rate;
    const double keepFrom = (std::floor(job.cut.start / frame + 1e-6) - 1) * frame;
    const double encodeFrom = keepFrom - frame;
    // The file's first piece has nothing before it to read.
    if (readFrom(job.cut) > encodeFrom - 1e-6) return std::nullopt;
    return SoundLead{encodeFrom, keepFrom, frame};
}

// Encoded sound's trim: from the lead, else the cut; to two frames past the cut's end, whose
// frames the piece drops again, else the end itself.
std::pair<double, double> encodedSoundTrim(const SegmentSource& job, double end) {
    const std::optional<SoundLead> lead = soundLead(job);
    return lead ? std::pair{lead->encodeFrom, end + 2 * lead->frame} : std::pair{job.cut.start, end};
}

std::string seconds(double s) { return fmt::format("{:.6f}", s); }

// What an encoded picture goes through: cut at `end` (infinite: none), fitted into 1080p.
std::string pictureChain(double end) {
    std::string chain = std::isfinite(end) ? fmt::format("trim=end={},", seconds(end)) : "";
    return chain +
           "scale='min(iw,1920)':'min(ih,1080)':force_original_aspect_ratio=decrease:force_divisible_by=2,"
           "format=yuv420p";
}

// Encoded sound is cut to the sample; "" when neither end is finite.
std::string soundTrim(double start, double end) {
    std::string trim = std::isfinite(start) ? fmt::format("start={}", seconds(start)) : "";
    if (std::isfinite(end)) trim += fmt::format("{}end={}", trim.empty() ? "" : ":", seconds(end));
    return trim.empty() ? "" : "atrim=" + trim;
}

// Padding goes before the trim, which ends it. The trim's start (else the cut's) is where the
// sound must begin, counted in samples of the stream's rate.
std::string soundFilter(const SegmentSource& job, double start, double end) {
    std::string trim = soundTrim(start, end);
    if (!job.padSound || !std::isfinite(end)) return trim;
    const int rate = soundRate(job);
    const double from = std::isfinite(start) ? start : job.cut.start;
    const std::string front = rate > 0 ? fmt::format("aresample=async=1:first_pts={},", std::llround(from * rate)) : "";
    return front + "apad," + trim;
}

// Sound alone ends with its playlist, the last piece too: past the picture's end it would
// stretch the media's duration beyond what the playlist says.
bool soundEndsAtCut(const SegmentSource& job) { return !job.last || job.plan.video < 0; }

void addVideoCodec(std::vector<std::string>& args, const converter::VideoStream& video, bool copy) {
    if (copy) {
        args.insert(args.end(), {"-c:v", "copy"});
        // Safari plays HEVC in fMP4 only under this sample entry.
        if (video.codec == "hevc") args.insert(args.end(), {"-tag:v", "hvc1"});
        return;
    }
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-level:v", "4.0", "-crf",
                             "21", "-maxrate", "10M", "-bufsize", "20M",
                             // The segment must begin with a picture decodable alone.
                             "-force_key_frames", "expr:eq(n,0)"});
}

void addAacEncoder(std::vector<std::string>& args) {
    args.insert(args.end(), {"-c:a", "aac", "-profile:a", "aac_low", "-ac", "2", "-b:a", "160k"});
}

void addAudioCodec(std::vector<std::string>& args, const SegmentSource& job) {
    if (job.plan.copyAudio) {
        args.insert(args.end(), {"-c:a", "copy"});
        // AAC from a TS comes in ADTS frames, which MP4 does not carry; elsewhere the filter
        // passes it through. Only for AAC: other codecs would be damaged by it.
        const converter::AudioStream* audio = audioOf(job.source, job.plan.audio);
        if (audio != nullptr && audio->codec == "aac") args.insert(args.end(), {"-bsf:a", "aac_adtstoasc"});
        return;
    }
    addAacEncoder(args);
}

}  // namespace

std::vector<std::string> segmentArgs(const SegmentSource& job) {
    const converter::SourceInfo& source = job.source;
    const converter::VideoStream* video = videoOf(source, job.plan.video);
    const double fps = video != nullptr ? converter::assumedFrameRate(*video).value() : 0;
    // Past the key frame, but less than a frame: a seek exactly at its time lands on the one
    // before in Matroska.
    const double nudge = std::min(0.01, fps > 0 ? 0.5 / fps : 0.01);
    const bool reorders = std::ranges::any_of(source.video, [](const auto& v) { return v.reorderDepth > 0; });
    const double offset = readFrom(job.cut) - source.startSeconds;  // -ss counts from the file's start
    const bool seeks = offset > nudge;
    const double end = job.cut.start + job.cut.duration;
    // MPEG streams have no index: ffmpeg's search by time lands on the first key frame at or
    // after the point, so there we aim at the key frame itself.
    const bool searchesForward = source.formatName.starts_with("mpeg");
    const double seekTo = !seeks            ? 0
                          : searchesForward ? offset
                                            : offset + nudge + (reorders ? kReorderSeekAllowance : 0);

    // Video and sound are read as two inputs of the same file, so each gets its own end:
    // ffmpeg stops a copied stream at the cut exactly, while an encoded one reads on and is
    // cut by its filter (the input's own limit would count from its first frame).
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-v", "error", "-copyts"};
    int inputs = 0;
    auto input = [&](bool exactEnd) {
        // Accurate seek would trim encoded audio at each cut and leave gaps between segments.
        if (seeks) args.insert(args.end(), {"-noaccurate_seek", "-ss", seconds(seekTo)});
        if (!job.last)
            args.insert(args.end(),
                        {"-t", seconds(end - source.startSeconds - seekTo + (exactEnd ? 0 : kReadPastEnd))});
        args.insert(args.end(), {"-i", job.path});
        return inputs++;
    };
    const int videoInput = video != nullptr ? input(job.plan.copyVideo) : -1;
    const int audioInput = job.plan.audio >= 0 ? input(job.plan.copyAudio) : -1;
    args.insert(args.end(), {"-map_metadata", "-1", "-map_chapters", "-1"});
    if (video != nullptr) {
        args.insert(args.end(), {"-map", fmt::format("{}:{}", videoInput, video->index)});
        if (!job.plan.copyVideo) args.insert(args.end(), {"-vf", pictureChain(job.last ? INFINITY : end)});
        addVideoCodec(args, *video, job.plan.copyVideo);
    }
    if (audioInput >= 0) {
        args.insert(args.end(), {"-map", fmt::format("{}:{}", audioInput, job.plan.audio)});
        if (!job.plan.copyAudio) {
            const bool trimStart = seeks || job.cut.start > readFrom(job.cut);
            const auto [from, to] = encodedSoundTrim(job, end);
            const std::string trim = soundFilter(job, trimStart ? from : -std::numeric_limits<double>::infinity(),
                                                 soundEndsAtCut(job) ? to : INFINITY);
            if (!trim.empty()) args.insert(args.end(), {"-af", trim});
        }
        addAudioCodec(args, job);
    }
    args.insert(args.end(), {"-f", "mp4", "-movflags", std::string(kFragmentFlags), "pipe:1"});
    return args;
}

namespace {

// Added to every time of a late run, so none comes out below zero (the sound's encoder
// starts before the first sample); taken off again by the shift.
constexpr long long kLateOffsetSeconds = 1000;

bool indexedContainer(std::string_view format) { return format.starts_with("matroska") || format.starts_with("mov,"); }

// A concat script's quoting: inside single quotes all is as it is, a quote itself excepted.
std::string concatQuoted(std::string_view path) {
    std::string out = "'";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::optional<LateSegmentRun> lateSegmentRun(const SegmentSource& job, const std::string& prefix) {
    const converter::SourceInfo& source = job.source;
    if (!indexedContainer(source.formatName) || source.video.empty() || job.padSound) return std::nullopt;
    const converter::VideoStream* video = videoOf(source, job.plan.video);
    // The encoder puts pictures on a grid of frames counted from where the run starts reading,
    // which would move them by another fraction of a frame in each segment.
    if (video != nullptr && !job.plan.copyVideo) return std::nullopt;
    const double fps = converter::assumedFrameRate(video != nullptr ? *video : source.video.front()).value();
    if (!(fps > 0 && fps <= 80)) return std::nullopt;
    if (std::ranges::any_of(job.path, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) return std::nullopt;
    const double key = readFrom(job.cut);
    if (!(key >= 0)) return std::nullopt;
    // Just past the key frame, on a 10 ms grid, which every usual time base holds exactly: the
    // shift back is then exact too. The search lands on the key frame at or before it.
    const long long inpointCs = static_cast<long long>(std::floor(key * 100 + 1e-6)) + 1;
    // From the file's first key frame on nothing is sought: Matroska's search would drop the
    // sound laced ahead of the first picture. The run's times then count from the file's start.
    const bool seeks = key - source.startSeconds > 0.01;
    const double from = seeks ? static_cast<double>(inpointCs) / 100 : source.startSeconds;
    const double end = job.cut.start + job.cut.duration;
    auto script = [&](bool exactEnd) {
        std::string text = "ffconcat version 1.0\nfile " + concatQuoted("file:" + job.path) + "\n";
        if (seeks) text += fmt::format("inpoint {}.{:02}\n", inpointCs / 100, inpointCs % 100);
        if (!job.last) text += fmt::format("outpoint {}\n", seconds(end + (exactEnd ? 0 : kReadPastEnd)));
        return text;
    };

    LateSegmentRun run;
    run.shift = seeks ? static_cast<double>(inpointCs - kLateOffsetSeconds * 100) / 100
                      : source.startSeconds - static_cast<double>(kLateOffsetSeconds);
    std::vector<std::string>& args = run.args;
    args = {"-hide_banner", "-nostdin", "-v", "error", "-copyts"};
    int inputs = 0;
    // With two inputs ffmpeg reads each in a thread of its own, and waits 10 ms whenever the
    // queue of one read from a pipe runs dry, which at 8 packets it often does. (With one, the
    // option would start such a thread.)
    const bool twoInputs = video != nullptr && job.plan.audio >= 0;
    auto input = [&](bool exactEnd) {
        if (twoInputs) args.insert(args.end(), {"-thread_queue_size", "4096"});
        if (inputs == 0) {
            args.insert(args.end(), {"-f", "concat", "-safe", "0", "-protocol_whitelist", "file,pipe", "-i", "pipe:0"});
            run.input = script(exactEnd);
        } else {
            const std::string path = prefix + "sound.ffconcat";
            args.insert(args.end(), {"-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i", path});
            run.files.emplace_back(path, script(exactEnd));
        }
        return inputs++;
    };
    const int videoInput = video != nullptr ? input(true) : -1;
    // Copied sound ends at the cut (what the search lands on before it goes afterwards, in
    // keepSoundWithin); encoded sound reads past it, and its filter ends it.
    const int audioInput = job.plan.audio >= 0 ? input(job.plan.copyAudio) : -1;
    args.insert(args.end(), {"-map_metadata", "-1", "-map_chapters", "-1"});
    if (video != nullptr) {
        args.insert(args.end(), {"-map", fmt::format("{}:{}", videoInput, video->index)});
        addVideoCodec(args, *video, true);
    }
    if (audioInput >= 0) {
        args.insert(args.end(), {"-map", fmt::format("{}:{}", audioInput, job.plan.audio)});
        if (!job.plan.copyAudio) {
            const std::string path = prefix + "sound.filter";
            args.insert(args.end(), {"-filter_script:a", path});
            const auto [trimFrom, trimTo] = encodedSoundTrim(job, end);
            run.files.emplace_back(path, soundTrim(trimFrom - from, soundEndsAtCut(job) ? trimTo - from : INFINITY));
        }
        addAudioCodec(args, job);
    }
    args.insert(args.end(), {"-output_ts_offset", std::to_string(kLateOffsetSeconds), "-f", "mp4", "-movflags",
                             std::string(kFragmentFlags), "pipe:1"});
    return run;
}

std::optional<SoundSpan> keptSound(const SegmentSource& job) {
    if (job.plan.audio < 0) return std::nullopt;
    if (job.plan.copyAudio) return SoundSpan{job.cut.start, INFINITY};
    const std::optional<SoundLead> lead = soundLead(job);
    if (!lead) return std::nullopt;
    return SoundSpan{lead->keepFrom, job.cut.start + job.cut.duration};
}

SilenceRun silenceRun(const SegmentSource& job) {
    const int rate = soundRate(job) > 0 ? soundRate(job) : 48000;
    SilenceRun run;
    run.shift = -static_cast<double>(kLateOffsetSeconds);
    run.args = {"-hide_banner", "-nostdin", "-v", "error", "-copyts"};
    run.args.insert(run.args.end(), {"-f", "lavfi", "-i", fmt::format("anullsrc=r={}:cl=stereo", rate)});
    run.args.insert(run.args.end(),
                    {"-map_metadata", "-1", "-map_chapters", "-1", "-map", "0:0", "-af",
                     fmt::format("atrim=end={},asetpts=PTS+{}/TB", seconds(job.cut.duration), seconds(job.cut.start))});
    addAacEncoder(run.args);
    run.args.insert(run.args.end(), {"-output_ts_offset", std::to_string(kLateOffsetSeconds), "-f", "mp4", "-movflags",
                                     std::string(kFragmentFlags), "pipe:1"});
    return run;
}

}  // namespace vidmora::server
