#include "server/fragment_trim.h"

#include "server/fragment_boxes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace vidmora::server {

using namespace mp4;

Result<std::string> shiftFragmentTimes(std::string_view init, std::string_view media, double seconds) {
    const std::vector<Track> tracks = tracksOf(init);
    std::string out(media);
    auto shifted = forEachTraf(media, [&](const Box&, const std::vector<Box>& parts) -> Result<void> {
        const Box* tfhd = find(parts, "tfhd");
        const Box* tfdt = find(parts, "tfdt");
        if (tfhd == nullptr || tfdt == nullptr || tfhd->size < tfhd->header + 8) return fail("traf without times");
        const auto id = static_cast<std::uint32_t>(readBE(media, tfhd->start + tfhd->header + 4, 4));
        auto track = std::ranges::find(tracks, id, &Track::id);
        if (track == tracks.end()) return fail(fmt::format("fragment of unknown track {}", id));
        auto was = decodeTimeOf(media, *tfdt);
        if (!was) return fail("tfdt too short");
        // Only the sound encoder's priming at the file's very start lands before zero, and
        // players read the time as unsigned: it starts at zero instead, 21 ms late.
        const std::int64_t now = std::max<std::int64_t>(0, was->value + std::llround(seconds * track->timescale));
        if (!was->wide && now > 0xffffffffLL) return fail("fragment time out of range");
        writeDecodeTime(out, was->at, was->wide, static_cast<std::uint64_t>(now));
        return ok();
    });
    if (!shifted) return fail(shifted.error());
    return out;
}

Result<std::optional<FragmentSpan>> fragmentsSpan(std::string_view init, std::string_view media) {
    const std::vector<Track> tracks = tracksOf(init);
    std::optional<FragmentSpan> span;
    auto read = forEachTraf(media, [&](const Box& traf, const std::vector<Box>&) -> Result<void> {
        std::uint32_t id = 0;
        auto run = runOf(media, traf, &id);
        if (!run) return fail(run.error());
        auto track = std::ranges::find(tracks, id, &Track::id);
        if (!run->decodeTime || !run->duration || track == tracks.end() || track->timescale == 0) return ok();
        const std::int64_t from = *run->decodeTime;
        const double starts = static_cast<double>(from) / track->timescale;
        const double ends = static_cast<double>(from + static_cast<std::int64_t>(*run->duration)) / track->timescale;
        if (!span) span = FragmentSpan{starts, ends};
        span->start = std::min(span->start, starts);
        span->end = std::max(span->end, ends);
        return ok();
    });
    if (!read) return fail(read.error());
    return span;
}

Result<std::string> dropVideoFrom(std::string_view init, std::string_view media, double end) {
    const std::optional<Track> video = videoTrackOf(init);
    auto top = childBoxes(media, 0, media.size());
    if (!top) return fail(top.error());
    // A millisecond early: the cut's time is a rounded copy of the key frame's.
    const double limit = video ? (end - 0.001) * video->timescale : 0;
    std::string out;
    out.reserve(media.size());
    for (std::size_t i = 0; i < top->size(); ++i) {
        const Box& box = (*top)[i];
        if (box.type == "mfra") continue;
        const bool pair = box.type == "moof" && i + 1 < top->size() && (*top)[i + 1].type == "mdat";
        if (!video || !pair) {
            out.append(media.substr(box.start, box.size));
            continue;
        }
        const Box& mdat = (*top)[++i];
        auto trafs = childBoxes(media, box.start + box.header, box.start + box.size);
        if (!trafs) return fail(trafs.error());
        std::optional<Box> cut;
        Run cutRun;
        for (const Box& traf : *trafs) {
            if (traf.type != "traf") continue;
            std::uint32_t id = 0;
            auto run = runOf(media, traf, &id);
            if (!run) return fail(run.error());
            if (id == video->id && run->firstShown && static_cast<double>(*run->firstShown) >= limit) {
                cut = traf;
                cutRun = *run;
            }
        }
        if (!cut) {
            out.append(media.substr(box.start, box.size + mdat.size));
            continue;
        }
        // The fragment without that traf, its data taken out of the mdat and every other
        // run's data offset (from the moof's start) moved by what went before it.
        std::string moof(media.substr(box.start, cut->start - box.start));
        moof.append(media.substr(cut->start + cut->size, box.start + box.size - cut->start - cut->size));
        const std::size_t cutFrom = box.start + static_cast<std::size_t>(cutRun.dataOffset);
        if (cutFrom < mdat.start + mdat.header || cutFrom + cutRun.bytes > mdat.start + mdat.size)
            return fail("video data outside its mdat");
        std::size_t kept = 0;
        for (const Box& traf : *trafs) {
            if (traf.type != "traf" || traf.start == cut->start) continue;
            std::uint32_t id = 0;
            auto run = runOf(media, traf, &id);
            if (!run) return fail(run.error());
            kept += run->bytes;
            if (run->dataOffsetAt == 0) continue;
            std::int64_t moved = run->dataOffset - static_cast<std::int64_t>(cut->size);
            if (box.start + static_cast<std::size_t>(run->dataOffset) > cutFrom)
                moved -= static_cast<std::int64_t>(cutRun.bytes);
            const std::size_t at = run->dataOffsetAt - box.start - (run->dataOffsetAt > cut->start ? cut->size : 0);
            writeBE32(moof, at, static_cast<std::uint32_t>(moved));
        }
        if (kept == 0) continue;  // video alone: the whole fragment goes
        writeBE32(moof, 0, static_cast<std::uint32_t>(moof.size()));
        std::string data(media.substr(mdat.start + mdat.header, cutFrom - mdat.start - mdat.header));
        data.append(media.substr(cutFrom + cutRun.bytes, mdat.start + mdat.size - cutFrom - cutRun.bytes));
        std::string header(8, '\0');
        writeBE32(header, 0, static_cast<std::uint32_t>(data.size() + 8));
        header.replace(4, 4, "mdat");
        out += moof;
        out += header;
        out += data;
    }
    return out;
}

}  // namespace vidmora::server
