#include "server/poster.h"

#include "base/kill_after.h"
#include "base/process.h"
#include "base/trim.h"
#include "converter/adapt.h"
#include "converter/bin.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <stop_token>

namespace vidmora::server {

namespace {

// Posters are made while people stream: the encoder gets what the server leaves over.
constexpr int kPosterNiceness = 19;
constexpr std::size_t kStderrTail = std::size_t{16} * 1024;

struct ToolRun {
    bool started = false;
    Result<void> status;
    std::string out;
    std::string err;
};

ToolRun runTool(const std::string& program, std::vector<std::string> args, bool captureOut,
                const std::stop_token& cancel) {
    ToolRun run;
    auto child = ChildProcess::start({
        .program = program,
        .args = std::move(args),
        .stdoutMode = captureOut ? OutputMode::Capture : OutputMode::Discard,
        .stderrMode = ErrorOutputMode::Capture,
        .cancel = cancel,
        .stderrTailBytes = kStderrTail,
        .niceness = kPosterNiceness,
    });
    if (!child) {
        run.status = std::unexpected(child.error());
        return run;
    }
    run.started = true;
    run.status = child->wait();
    run.out = child->stdoutText();
    run.err = std::string(trimAsciiSpace(child->stderrText()));
    return run;
}

std::string explain(std::string_view tool, const ToolRun& run) {
    if (run.err.empty()) return fmt::format("{}: {}", tool, run.status.error().message());
    return fmt::format("{}: {} ({})", tool, run.status.error().message(), run.err);
}

const converter::VideoStream* pictureStream(const converter::SourceInfo& source) {
    for (const auto& v : source.video)
        if (!v.attachedPicture) return &v;
    return nullptr;
}

std::int64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

std::optional<double> posterSeekSeconds(const converter::SourceInfo& source) {
    if (!source.durationSeconds || *source.durationSeconds < kShortClipSeconds) return std::nullopt;
    return *source.durationSeconds / 10;
}

std::vector<std::string> posterArgs(const std::string& input, const converter::VideoStream& video,
                                    std::optional<double> seek, const std::string& output) {
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-v", "error", "-y"};
    if (seek) {
        // Only key frames are decoded, and those before the point are dropped: the first
        // picture out is the first key frame after it, found without decoding a whole GOP.
        args.insert(args.end(), {"-skip_frame", "nokey", "-ss", fmt::format("{:.3f}", *seek)});
    }
    args.insert(args.end(),
                {"-i", input, "-map", fmt::format("0:{}", video.index), "-an", "-sn", "-dn", "-frames:v", "1"});
    // ffmpeg turns the picture upright before these filters. The height comes from the
    // display aspect (dar), so anamorphic sources come out as they are shown; scaling first
    // keeps the colour work on a small picture.
    std::string chain = fmt::format("scale={}:'max(2,trunc({}/dar/2)*2)',setsar=1", kPosterWidth, kPosterWidth);
    if (std::string sdr = converter::sdrColourFilter(video); !sdr.empty()) chain += "," + sdr;
    // JPEG is full range. "-update 1" writes the one name as given: without it the image
    // muxer reads "%d" in a path (a user's folder may hold one) as a frame number.
    chain += ",format=yuvj420p";
    args.insert(args.end(), {"-vf", chain, "-q:v", "3", "-c:v", "mjpeg", "-f", "image2", "-update", "1", output});
    return args;
}

std::expected<void, PosterError> makePoster(const std::string& input, const std::string& output,
                                            const PosterTools& tools, std::chrono::milliseconds limit) {
    const std::string ffprobe = tools.ffprobe.empty() ? converter::FFprobePath() : tools.ffprobe;
    const std::string ffmpeg = tools.ffmpeg.empty() ? converter::FFmpegPath() : tools.ffmpeg;
    std::stop_source kill;
    KillAfter deadline(kill, limit);
    auto outcome = [&](PosterFailure kind, std::string message) {
        if (deadline.fired())
            return std::unexpected(
                PosterError{PosterFailure::TimedOut,
                            fmt::format("no picture within {} s", std::chrono::duration<double>(limit).count())});
        return std::unexpected(PosterError{kind, std::move(message)});
    };

    ToolRun probe = runTool(ffprobe, {"-v", "error", "-show_format", "-show_streams", "-of", "json", input}, true,
                            kill.get_token());
    if (!probe.started) return outcome(PosterFailure::Failed, "ffprobe: " + probe.status.error().message());
    if (!probe.status) return outcome(PosterFailure::NoPicture, explain("ffprobe", probe));
    auto source = converter::parseProbeOutput(probe.out);
    if (!source) return outcome(PosterFailure::NoPicture, "ffprobe: " + source.error().message());
    const converter::VideoStream* video = pictureStream(*source);
    if (!video) return outcome(PosterFailure::NoPicture, "no video stream");

    std::optional<double> seek = posterSeekSeconds(*source);
    for (;;) {
        ToolRun made = runTool(ffmpeg, posterArgs(input, *video, seek, output), false, kill.get_token());
        if (!made.started) return outcome(PosterFailure::Failed, "ffmpeg: " + made.status.error().message());
        if (!made.status) return outcome(PosterFailure::NoPicture, explain("ffmpeg", made));
        if (fileSize(output) > 0) return {};
        // No key frame after the point (one GOP for the whole clip): the first frame instead.
        if (!seek) return outcome(PosterFailure::NoPicture, "ffmpeg: no frame could be decoded");
        seek.reset();
    }
}

}  // namespace vidmora::server
