/*
 * Makes small video files on demand by running ffmpeg and mkvmerge as child processes, and reads
 * key frame times back with ffprobe. streamSourcePath looks for a name in one temporary folder
 * shared by the whole process and calls make when the file is not there. make picks the recipe by
 * name, and some recipes ask streamSourcePath for another source and only repackage it. A failing
 * tool ends in a std::runtime_error carrying its stderr text.
 */
#include "stream_sources.h"

#include "base/process.h"
#include "support/temp_dir.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace vidmora::server::test {

namespace {

void run(const std::string& program, std::vector<std::string> args) {
    ChildRun result = runChild({.program = program, .args = std::move(args), .stderrMode = ErrorOutputMode::Capture});
    if (!result.status) throw std::runtime_error(fmt::format("fixture: {}: {}", program, result.stderrText));
}

const testsupport::TempDir& folder() {
    static auto* dir = new testsupport::TempDir();
    return *dir;
}

// Splits on whitespace and knows no quoting, so a path that passes through here must contain no
// blanks.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A moving test picture at 25 frames a second with a tone, for `seconds`.
std::vector<std::string> pattern(double seconds, bool sound = true) {
    std::vector<std::string> args{"-f", "lavfi", "-i", fmt::format("testsrc2=size=96x54:rate=25:d={}", seconds)};
    if (sound) {
        // The codec options follow the tone's -i and so apply to the output. A recipe that appends
        // inputs of its own passes sound = false, or they would be read as options of its next
        // input.
        for (auto& w :
             words(fmt::format("-f lavfi -i sine=frequency=440:sample_rate=48000:d={} -c:a aac -ac 2", seconds)))
            args.push_back(std::move(w));
    }
    return args;
}

std::vector<std::string> plus(std::vector<std::string> a, std::string_view more) {
    for (auto& w : words(more)) a.push_back(std::move(w));
    return a;
}

void make(std::string_view name, const std::string& out) {
    const auto& dir = folder();
    constexpr std::string_view kX264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";
    if (name == "irregular.mkv" || name == "nocues.mkv") {
        const std::string source = dir / "irregular-source.mp4";
        // Both names share this intermediate file, so they differ only in their Cues. keyint=1000
        // exceeds the 325 frames of 13 s and scene cuts are off, which leaves just the forced key
        // frames, from 0.4 s (5 to 5.4) to 4.3 s (5.4 to 9.7) apart.
        if (!std::filesystem::exists(source))
            runFfmpeg(plus(pattern(13), fmt::format("{} -x264-params keyint=1000:scenecut=0 -force_key_frames "
                                                    "0,1.3,2.1,5,5.4,9.7,12.5 {}",
                                                    kX264, source)));
        std::vector<std::string> args{"-q", "-o", out};
        // mkvmerge applies --cues to the input file that follows, so the options must come before
        // the source, which is pushed last.
        if (name == "nocues.mkv") args.insert(args.begin(), {"--cues", "0:none", "--cues", "1:none"});
        args.push_back(source);
        run("mkvmerge", std::move(args));
    } else if (name == "bframes.mp4") {
        // 48 frames are 1.92 s at 25 frames a second, so the 350 frames hold 8 key frames, at
        // frame 0, 48 and on to 336.
        runFfmpeg(plus(pattern(14),
                       "-c:v libx264 -preset fast -pix_fmt yuv420p -bf 3 -g 48 -keyint_min 48 "
                       "-sc_threshold 0 " +
                           out));
    } else if (name == "delayed.mp4") {
        const std::string source = streamSourcePath("bframes.mp4");
        // -itsoffset shifts every stream of the next input, so the same file is opened twice:
        // video from the shifted copy, audio from the unshifted one.
        runFfmpeg({"-itsoffset", "0.5", "-i", source, "-i", source, "-map", "0:v", "-map", "1:a", "-c", "copy", out});
    } else if (name == "intra.mp4") {
        runFfmpeg(plus(pattern(4), fmt::format("{} -g 1 {}", kX264, out)));
    } else if (name == "offset.ts") {
        runFfmpeg(plus(pattern(10), fmt::format("{} -g 50 -output_ts_offset 30 {}", kX264, out)));
    } else if (name == "onekey.mp4") {
        runFfmpeg(plus(pattern(5), fmt::format("{} -x264-params keyint=infinite:scenecut=0 {}", kX264, out)));
    } else if (name == "opengop.mkv") {
        runFfmpeg(plus(pattern(10),
                       "-c:v libx265 -preset ultrafast -x265-params "
                       "open-gop=1:keyint=48:min-keyint=48:scenecut=0:bframes=3:log-level=error " +
                           out));
    } else if (name == "opengop.mp4") {
        runFfmpeg({"-i", streamSourcePath("opengop.mkv"), "-c", "copy", "-tag:v", "hvc1", out});
    } else if (name == "film.mkv") {
        const std::string subtitles = dir / "film-source.srt";
        testsupport::writeFile(subtitles, "1\n00:00:01,000 --> 00:00:02,000\nInside\n");
        // Inputs number from 0 in -i order: picture, two tones, subtitles. The default flag sits
        // on the second audio track, so default and first track are not the same.
        runFfmpeg(plus(pattern(8, false),
                       fmt::format("-f lavfi -i sine=frequency=300:sample_rate=48000:d=8 "
                                   "-f lavfi -i sine=frequency=500:sample_rate=48000:d=8 -i {} "
                                   "-map 0:v -map 1:a -map 2:a -map 3:s {} -g 50 -c:a:0 ac3 -ac:a:0 2 -c:a:1 aac "
                                   "-c:s subrip -metadata:s:a:0 language=ger -metadata:s:a:0 title=Deutsch "
                                   "-metadata:s:a:1 language=eng -metadata:s:s:0 language=eng "
                                   "-disposition:a:0 0 -disposition:a:1 default -disposition:s:0 0 {}",
                                   subtitles, kX264, out)));
    } else if (name == "shortsound.mkv") {
        runFfmpeg(plus(pattern(8, false),
                       fmt::format("-f lavfi -i sine=sample_rate=48000:d=5 {} -g 50 -c:a aac {}", kX264, out)));
    } else if (name == "sound.mp4") {
        runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=2", "-c:a", "aac", out});
    } else {
        throw std::runtime_error("fixture: no stream source " + std::string(name));
    }
}

}  // namespace

const std::vector<StreamSource>& streamSources() {
    static const std::vector<StreamSource> sources{
        {"irregular.mkv", "index"}, {"bframes.mp4", "index"}, {"delayed.mp4", "index"},
        {"intra.mp4", "index"},     {"offset.ts", "scan"},    {"onekey.mp4", "index"},
        {"opengop.mkv", "index"},   {"opengop.mp4", "index"}, {"nocues.mkv", "scan"},
    };
    return sources;
}

std::string streamSourcePath(std::string_view name) {
    // Held through the whole encode, so a second thread waits and then finds the file in place. It
    // is recursive because make calls back in here for bframes.mp4 and opengop.mkv; a plain mutex
    // would deadlock.
    static std::recursive_mutex mutex;
    std::lock_guard lock(mutex);
    const std::string path = folder() / name;
    if (!std::filesystem::exists(path)) make(name, path);
    return path;
}

void runFfmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-nostdin", "-v", "error", "-y"});
    run("ffmpeg", std::move(args));
}

std::vector<double> scannedKeyframes(const std::string& path) {
    ChildRun result = runChild({
        .program = "ffprobe",
        .args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0",
                 path},
        .stdoutMode = OutputMode::Capture,
        .stderrMode = ErrorOutputMode::Capture,
    });
    if (!result.status) throw std::runtime_error("fixture: ffprobe: " + result.stderrText);
    std::vector<double> times;
    std::istringstream lines(result.stdoutText);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        // A line looks like 1.320000,K__ and only packets flagged K count. A time that is not a
        // number, such as N/A, fails to parse below and is dropped.
        if (comma == std::string::npos || line.compare(comma + 1, 1, "K") != 0) continue;
        double t = 0;
        if (std::from_chars(line.data(), line.data() + comma, t).ec == std::errc()) times.push_back(t);
    }
    // Packets arrive in decode order, which need not be the order of their presentation times.
    std::sort(times.begin(), times.end());
    return times;
}

}  // namespace vidmora::server::test
