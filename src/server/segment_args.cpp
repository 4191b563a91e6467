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

// The rates AAC has. ffmpeg's encoder takes any other at the nearest of them (192 kHz at 96).
constexpr int kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

int sourceRate(const SegmentSource& job) {
    const converter::AudioStream* audio = audioOf(job.source, job.plan.audio);
    return audio != nullptr && audio->sampleRate > 0 ? audio->sampleRate : 0;
}

// The rate encoded sound comes out at, which the init section names; 0 when the file does not
// say. One that AAC lacks is asked for (`-ar`), so that the encoder and the frame grid below
// agree on it.
int soundRate(const SegmentSource& job) {
    const int rate = sourceRate(job);
    if (rate == 0 || std::ranges::find(kAacRates, rate) != std::end(kAacRates)) return rate;
    return *std::ranges::min_element(kAacRates, {}, [rate](int r) { return std::abs(r - rate); });
}

constexpr double kAacFrameSamples = 1024;

// An AAC frame of encoded sound alone, whose pieces are made with a lead and a tail
// (segment_args.h); nullopt for any other plan, or a rate the file does not say.
std::optional<double> soundFrame(const SegmentSource& job) {
    const int rate = soundRate(job);
    if (job.plan.video >= 0 || job.plan.audio < 0 || job.plan.copyAudio || rate == 0) return std::nullopt;
    return kAacFrameSamples / rate;
}

// Where the encoder begins and where the piece's sound begins, on a grid of AAC frames counted
// from the file's time 0, so that pieces made apart put their frames at the same times: the
// piece keeps from one frame ahead of the frame its cut lies in, and the encoder starts two
// before that. Its first frame after silence is short-windowed (an attack), the next one ends
// the short run, and the one kept first is again a long window like those of the piece before,
// which a player joins it to. The file's first piece has nothing before it to read: its
// encoder starts at the frame its cut lies in, the sound moved onto the grid (`align`: padded
// or cut at its start, as a file's sound rarely begins on it).
struct SoundLead {
    double encodeFrom = 0;
    double keepFrom = 0;
    bool align = false;
};
constexpr int kLeadFrames = 2;
// Encoded past the end, so that the end is no edge to the encoder either.
constexpr int kTailFrames = 2;

std::optional<SoundLead> soundLead(const SegmentSource& job) {
    const std::optional<double> frame = soundFrame(job);
    if (!frame) return std::nullopt;
    const double at = std::floor(job.cut.start / *frame + 1e-6) * *frame;
    const double encodeFrom = at - (1 + kLeadFrames) * *frame;
    if (readFrom(job.cut) > encodeFrom - 1e-6) return SoundLead{at, at, true};
    return SoundLead{encodeFrom, at - *frame, false};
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

// The samples of each frame of the file's sound codec, where it is fixed; 0 otherwise.
int codecFrameSamples(const converter::AudioStream& audio) {
    if (audio.codec == "ac3" || audio.codec == "eac3") return 1536;
    if (audio.codec == "dts") return 512;
    if (audio.codec == "aac") return audio.profile.starts_with("HE") ? 2048 : 1024;
    if (audio.codec == "mp2") return 1152;
    if (audio.codec == "mp3") return audio.sampleRate < 32000 ? 576 : 1152;
    return 0;
}

// Matroska keeps times in whole milliseconds, and a frame of DTS (10.67 ms at 48 kHz) or of
// 44.1 kHz sound is not one: each run would take its first frame's rounded time for all its
// sound, and two runs place the same frames up to half a millisecond apart, a click where
// their pieces meet. Each frame is put back on the codec's own grid from the stream's start,
// which is nearer than half a frame. "" where there is nothing to mend.
std::string codecGridFilter(const SegmentSource& job, double base) {
    const converter::AudioStream* audio = audioOf(job.source, job.plan.audio);
    if (audio == nullptr || !job.source.formatName.starts_with("matroska") || audio->sampleRate <= 0 ||
        !std::isfinite(audio->startSeconds))
        return "";
    const int samples = codecFrameSamples(*audio);
    if (samples == 0 || (samples * 1000) % audio->sampleRate == 0) return "";
    return fmt::format("asetpts=({0}+round((PTS*TB-{0})*SR/{1})*{1}/SR)/TB,", seconds(audio->startSeconds - base),
                       samples);
}

// Encoded sound's filter, on a timeline whose 0 lies at `base` seconds of the file: from the
// lead (else the cut, where `trimStart`) to the tail past the cut's end `end` (infinite: none).
// Sound put onto a time goes through aresample's first_pts, which pads or cuts its start to it;
// padded sound is filled with silence to the end, which the trim then ends.
std::string soundFilter(const SegmentSource& job, bool trimStart, double end, double base) {
    const std::optional<SoundLead> lead = soundLead(job);
    const std::optional<double> frame = soundFrame(job);
    const double start = lead ? lead->encodeFrom : job.cut.start;
    const double to = std::isfinite(end) && frame ? end + kTailFrames * *frame : end;
    const bool pad = job.padSound && std::isfinite(end);
    std::string chain = frame ? codecGridFilter(job, base) : "";
    // In samples of the rate it comes in at: the encoder may take another (-ar).
    const int rate = sourceRate(job);
    if (rate > 0 && ((lead && lead->align) || pad))
        // min_comp: by default it moves no start by a millisecond or less, which would leave
        // the sound that far off the grid.
        chain += fmt::format("aresample=async=1:min_comp=0.00001:first_pts={},", std::llround((start - base) * rate));
    if (pad) chain += "apad,";
    const std::string trim = soundTrim(
        trimStart && !(lead && lead->align) ? start - base : -std::numeric_limits<double>::infinity(), to - base);
    if (trim.empty() && !chain.empty()) chain.pop_back();
    return chain + trim;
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

void addAacEncoder(std::vector<std::string>& args, const SegmentSource& job) {
    args.insert(args.end(), {"-c:a", "aac", "-profile:a", "aac_low", "-ac", "2", "-b:a", "160k"});
    if (soundRate(job) != sourceRate(job)) args.insert(args.end(), {"-ar", std::to_string(soundRate(job))});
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
    addAacEncoder(args, job);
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
            const std::string trim = soundFilter(job, trimStart, soundEndsAtCut(job) ? end : INFINITY, 0);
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
    // Encoded sound is trimmed on a timeline counted from the read point, which must fall on one
    // of its samples (10 ms steps do not at 22.05 or 11.025 kHz, nor need a file's start), or the
    // piece would come out a sample off segmentArgs'.
    if (job.plan.audio >= 0 && !job.plan.copyAudio) {
        const double samples = from * sourceRate(job);
        if (std::abs(samples - std::round(samples)) > 1e-6) return std::nullopt;
    }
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
            run.files.emplace_back(path, soundFilter(job, true, soundEndsAtCut(job) ? end : INFINITY, from));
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
    // At the rate the plan's other pieces have, which the init section names.
    const int rate = soundRate(job) > 0 ? soundRate(job) : 48000;
    SilenceRun run;
    run.shift = -static_cast<double>(kLateOffsetSeconds);
    run.args = {"-hide_banner", "-nostdin", "-v", "error", "-copyts"};
    run.args.insert(run.args.end(), {"-f", "lavfi", "-i", fmt::format("anullsrc=r={}:cl=stereo", rate)});
    run.args.insert(run.args.end(),
                    {"-map_metadata", "-1", "-map_chapters", "-1", "-map", "0:0", "-af",
                     fmt::format("atrim=end={},asetpts=PTS+{}/TB", seconds(job.cut.duration), seconds(job.cut.start))});
    addAacEncoder(run.args, job);
    run.args.insert(run.args.end(), {"-output_ts_offset", std::to_string(kLateOffsetSeconds), "-f", "mp4", "-movflags",
                                     std::string(kFragmentFlags), "pipe:1"});
    return run;
}

}  // namespace vidmora::server
