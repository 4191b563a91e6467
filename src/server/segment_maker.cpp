#include "server/segment_maker.h"

#include "base/kill_after.h"
#include "base/process.h"
#include "base/temp_file.h"
#include "base/trim.h"
#include "server/fragment_boxes.h"
#include "server/fragment_trim.h"
#include "server/sound_trim.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cmath>

namespace vidmora::server {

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
    if (!sawMoof) return fail(Error("no media in the segment", std::make_error_code(std::errc::no_message_available)));
    return MadeSegment{std::string(mp4.substr(0, initEnd)), std::string(mp4.substr(initEnd))};
}

namespace {

// More than an AAC frame short of its start or end: the file's sound begins or ends in the piece.
constexpr double kSoundHole = 0.03;

Result<void> statusOf(ChildProcess& child, const KillAfter& deadline, std::chrono::milliseconds limit,
                      const std::stop_token& cancel) {
    auto status = child.wait();
    if (deadline.fired())
        return fail(fmt::format("not made within {} s", std::chrono::duration<double>(limit).count()));
    if (cancel.stop_requested()) return fail("cancelled");
    if (!status) {
        const std::string_view err = trimAsciiSpace(child.stderrText());
        if (err.empty()) return fail("ffmpeg: " + status.error().message());
        return fail(fmt::format("ffmpeg: {} ({})", status.error().message(), err));
    }
    return ok();
}

Result<MadeSegment> segmentOf(const SegmentSource& job, std::string_view output, double shift) {
    auto split = splitSegment(output);
    if (!split) return fail(Error::wrap("ffmpeg's output: ", split.error()));
    split->init = withoutMeasuredBitrates(std::move(split->init));
    // Before the times move (the run's own count `shift` less): a time below zero would become
    // zero there, and all the sound of its fragment a frame late with it.
    if (const std::optional<SoundSpan> span = keptSound(job)) {
        auto kept = keepSoundWithin(split->init, split->media, span->from - shift, span->to - shift);
        if (!kept) return fail(Error::wrap("ffmpeg's output: ", kept.error()));
        split->media = std::move(*kept);
        // Sound alone that ends within the lead (or begins within the tail) has none of its own.
        auto boxes = mp4::childBoxes(split->media, 0, split->media.size());
        if (!boxes || mp4::find(*boxes, "moof") == nullptr)
            return fail(Error("no media in the segment", std::make_error_code(std::errc::no_message_available)));
    }
    // Even unshifted: the sound encoder's priming at the file's start comes out below zero,
    // which players read unsigned.
    auto moved = shiftFragmentTimes(split->init, split->media, shift);
    if (!moved) return fail(Error::wrap("ffmpeg's output: ", moved.error()));
    split->media = std::move(*moved);
    const double end = job.last ? INFINITY : job.cut.start + job.cut.duration;
    auto trimmed = dropVideoFrom(split->init, split->media, end);
    if (!trimmed) return fail(Error::wrap("ffmpeg's output: ", trimmed.error()));
    split->media = std::move(*trimmed);
    return split;
}

// The files a late run reads, gone when the run is.
struct LateFiles {
    std::vector<std::string> paths;
    LateFiles() = default;
    LateFiles(const LateFiles&) = delete;
    LateFiles& operator=(const LateFiles&) = delete;
    ~LateFiles() {
        for (const auto& p : paths) ::unlink(p.c_str());
    }
};

// `keyArgs`: the late form's arguments for an empty prefix, which spares of one plan share.
Result<MadeSegment> makeLate(const SegmentSource& job, const std::vector<std::string>& keyArgs, SpareRuns& spares,
                             bool urgent, std::chrono::milliseconds limit, const std::stop_token& cancel) {
    std::stop_source kill;
    std::stop_callback forward(cancel, [&kill] { kill.request_stop(); });
    const SpareRuns::ArgsFor argsFor = [&job](const std::string& prefix) { return lateSegmentRun(job, prefix)->args; };
    std::string key;
    for (const auto& a : keyArgs) key.append(a).push_back('\0');
    auto spare = urgent ? spares.take(key, argsFor) : spares.start(argsFor);
    if (!spare) return fail(Error::wrap("ffmpeg: ", spare.error()));
    KillAfter deadline(kill, limit);
    spare->child.killOn(kill.get_token());
    const LateSegmentRun run = *lateSegmentRun(job, spare->prefix);
    LateFiles files;
    for (const auto& [path, text] : run.files) {
        files.paths.push_back(path);
        // Read once by this run and removed after it: no need to outlast a crash.
        if (auto written = writeWholeFile(path, text); !written)
            return fail(Error::wrap("ffmpeg's input: ", written.error()));
    }
    (void)spare->child.giveInput(run.input);  // a run that went says so when waited for
    auto status = statusOf(spare->child, deadline, limit, cancel);
    // The plan's next segment is likely asked for soon: by then it has a spare of its own.
    if (!cancel.stop_requested()) spares.keepSome(key, argsFor);
    if (!status) return fail(status.error());
    return segmentOf(job, spare->child.stdoutText(), run.shift);
}

// One run started now, its output captured.
Result<std::string> runNow(const std::string& ffmpeg, std::vector<std::string> args, std::chrono::milliseconds limit,
                           const std::stop_token& cancel) {
    std::stop_source kill;
    KillAfter deadline(kill, limit);
    std::stop_callback forward(cancel, [&kill] { kill.request_stop(); });
    auto child = ChildProcess::start({.program = ffmpeg,
                                      .args = std::move(args),
                                      .stdoutMode = OutputMode::Capture,
                                      .stderrMode = ErrorOutputMode::Capture,
                                      .cancel = kill.get_token(),
                                      .stderrTailBytes = kSegmentStderrTail,
                                      .niceness = kSegmentNiceness});
    if (!child) return fail(Error::wrap("ffmpeg: ", child.error()));
    if (auto status = statusOf(*child, deadline, limit, cancel); !status) return fail(status.error());
    return child->stdoutText();
}

}  // namespace

Result<MadeSegment> makeSegment(const std::string& ffmpeg, const SegmentSource& job, std::chrono::milliseconds limit,
                                const std::stop_token& cancel, SpareRuns* spares, bool urgent) {
    auto made = [&]() -> Result<MadeSegment> {
        if (spares != nullptr)
            if (auto late = lateSegmentRun(job, "")) return makeLate(job, late->args, *spares, urgent, limit, cancel);
        auto output = runNow(ffmpeg, segmentArgs(job), limit, cancel);
        if (!output) return fail(output.error());
        return segmentOf(job, *output, 0);
    }();
    // Sound alone must last as long as the picture it goes with: players stop at a piece they
    // cannot have, and wait at a hole in the sound.
    if (job.plan.video >= 0) return made;
    if (!made) {
        if (!made.error().is(std::errc::no_message_available)) return made;
        const SilenceRun silence = silenceRun(job);
        auto output = runNow(ffmpeg, silence.args, limit, cancel);
        if (!output) return fail(output.error());
        return segmentOf(job, *output, silence.shift);
    }
    auto span = fragmentsSpan(made->init, made->media);
    if (!span) return fail(Error::wrap("ffmpeg's output: ", span.error()));
    // The encoder starts a frame early and fills its last, so a whole piece covers its cut.
    if (!*span ||
        ((*span)->start <= job.cut.start + kSoundHole && (*span)->end >= job.cut.start + job.cut.duration - kSoundHole))
        return made;
    SegmentSource padded = job;
    padded.padSound = true;
    auto output = runNow(ffmpeg, segmentArgs(padded), limit, cancel);
    if (!output) return fail(output.error());
    return segmentOf(padded, *output, 0);
}

}  // namespace vidmora::server
