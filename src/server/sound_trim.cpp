#include "server/sound_trim.h"

#include "server/fragment_boxes.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vidmora::server {

using namespace mp4;

namespace {

// One traf of sound with its first `drop` and its last samples taken out, and where its data
// offset lies in the bytes returned; nullopt when the traf is not of the one simple kind ffmpeg
// writes.
struct TrimmedTraf {
    std::string bytes;
    std::size_t dataOffsetAt = 0;    // in `bytes`; 0 for none
    std::int64_t dataOffset = 0;     // from the old moof's start, past the dropped samples' data
    std::uint64_t droppedBytes = 0;  // the first dropped samples' data, just before dataOffset
    std::uint64_t keptBytes = 0;     // the kept samples' data; the last dropped ones' follows it
    std::uint64_t tailBytes = 0;
    bool dropsSome = false;
};

std::optional<TrimmedTraf> trimTraf(std::string_view s, const Box& traf, std::uint32_t timescale, double from,
                                    double to, bool* dropsAll) {
    auto parts = childBoxes(s, traf.start + traf.header, traf.start + traf.size);
    if (!parts || parts->size() != 3 || (*parts)[0].type != "tfhd" || (*parts)[1].type != "tfdt" ||
        (*parts)[2].type != "trun")
        return std::nullopt;
    const Box& tfhd = (*parts)[0];
    const Box& tfdt = (*parts)[1];
    const Box& trun = (*parts)[2];
    const std::size_t h = tfhd.start + tfhd.header;
    const auto hflags = static_cast<std::uint32_t>(readBE(s, h, 4)) & 0xffffff;
    if ((hflags & 0x1) || tfhd.size < tfhd.header + 8) return std::nullopt;
    std::size_t at = h + 8 + ((hflags & 0x2) ? 4 : 0);
    const std::uint64_t defaultDuration = (hflags & 0x8) ? readBE(s, at, 4) : 0;
    if (hflags & 0x8) at += 4;
    const std::uint64_t defaultSize = (hflags & 0x10) ? readBE(s, at, 4) : 0;
    const std::optional<DecodeTime> decoded = decodeTimeOf(s, tfdt);
    if (!decoded) return std::nullopt;

    const std::size_t r = trun.start + trun.header;
    if (trun.size < trun.header + 8) return std::nullopt;
    const auto flags = static_cast<std::uint32_t>(readBE(s, r, 4)) & 0xffffff;
    const std::uint64_t count = readBE(s, r + 4, 4);
    // Each sample's duration and size must be said here: the defaults in the init section's
    // trex are not read.
    if (!(flags & 0x1) || (!(flags & 0x100) && !(hflags & 0x8)) || (!(flags & 0x200) && !(hflags & 0x10)))
        return std::nullopt;
    const std::size_t head = 8 + 4 + ((flags & 0x4) ? 4 : 0);
    const std::size_t perSample =
        ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
    if (r + head + count * perSample > trun.start + trun.size) return std::nullopt;
    // Half a millisecond of slack: the cut's time is a rounded copy of the key frame's.
    const double first = (from - 0.0005) * timescale;
    const double last = (to - 0.0005) * timescale;
    std::int64_t time = decoded->value;
    std::int64_t keptTime = time;
    std::uint64_t bytes = 0, kept = 0, tail = 0, drop = 0, keep = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t e = r + head + i * perSample;
        const auto size = (flags & 0x200) ? readBE(s, e + ((flags & 0x100) ? 4 : 0), 4) : defaultSize;
        if (static_cast<double>(time) < first && keep == 0) {
            ++drop;
            bytes += size;
        } else if (static_cast<double>(time) < last) {
            if (keep++ == 0) keptTime = time;
            kept += size;
        } else {
            tail += size;
        }
        time += static_cast<std::int64_t>((flags & 0x100) ? readBE(s, e, 4) : defaultDuration);
    }
    *dropsAll = keep == 0;
    if (keep == 0) bytes += std::exchange(tail, 0);
    TrimmedTraf out;
    out.dataOffset = static_cast<std::int32_t>(readBE(s, r + 8, 4)) + static_cast<std::int64_t>(bytes);
    out.droppedBytes = bytes;
    out.keptBytes = kept;
    out.tailBytes = tail;
    out.dropsSome = keep != count;
    if (keep == count || keep == 0) {
        out.bytes = std::string(s.substr(traf.start, traf.size));
        out.dataOffsetAt = r + 8 - traf.start;
        return out;
    }
    std::string newTfdt(s.substr(tfdt.start, tfdt.size));
    writeDecodeTime(newTfdt, decoded->at - tfdt.start, decoded->wide, static_cast<std::uint64_t>(keptTime));
    std::string newTrun(s.substr(trun.start, trun.header + head));
    newTrun.append(s.substr(r + head + drop * perSample, keep * perSample));
    writeBE32(newTrun, 0, static_cast<std::uint32_t>(newTrun.size()));
    writeBE32(newTrun, trun.header + 4, static_cast<std::uint32_t>(keep));
    out.bytes = std::string(s.substr(traf.start, traf.header));
    out.bytes.append(s.substr(tfhd.start, tfhd.size));
    out.bytes += newTfdt;
    out.dataOffsetAt = out.bytes.size() + trun.header + 8;
    out.bytes += newTrun;
    writeBE32(out.bytes, 0, static_cast<std::uint32_t>(out.bytes.size()));
    return out;
}

}  // namespace

Result<std::string> keepSoundWithin(std::string_view init, std::string_view media, double from, double to) {
    const std::vector<Track> tracks = tracksOf(init);
    auto top = childBoxes(media, 0, media.size());
    if (!top) return fail(top.error());
    std::string out;
    out.reserve(media.size());
    for (std::size_t i = 0; i < top->size(); ++i) {
        const Box& box = (*top)[i];
        const bool pair = box.type == "moof" && i + 1 < top->size() && (*top)[i + 1].type == "mdat";
        if (!pair) {
            out.append(media.substr(box.start, box.size));
            continue;
        }
        const Box& mdat = (*top)[i + 1];
        auto children = childBoxes(media, box.start + box.header, box.start + box.size);
        if (!children) return fail(children.error());
        // The new moof's children, for each traf kept where its data offset is and what it is,
        // and the dropped samples' data (from the moof's start, length).
        std::string body;
        std::vector<std::pair<std::size_t, std::int64_t>> offsets;
        std::vector<std::pair<std::int64_t, std::uint64_t>> dropped;
        bool changed = false, safe = true, anyTraf = false;
        for (const Box& child : *children) {
            if (child.type != "traf") {
                body.append(media.substr(child.start, child.size));
                continue;
            }
            auto parts = childBoxes(media, child.start + child.header, child.start + child.size);
            if (!parts || parts->empty() || (*parts)[0].type != "tfhd" || (*parts)[0].size < (*parts)[0].header + 8) {
                safe = false;
                break;
            }
            const auto id = static_cast<std::uint32_t>(readBE(media, (*parts)[0].start + (*parts)[0].header + 4, 4));
            auto track = std::ranges::find(tracks, id, &Track::id);
            if (track == tracks.end() || track->timescale == 0) {
                safe = false;
                break;
            }
            if (track->video) {
                // Its data offset is moved as it is; only one run, counted from the moof, can be.
                std::uint32_t ignored = 0;
                auto run = runOf(media, child, &ignored);
                const auto baseOffset = readBE(media, (*parts)[0].start + (*parts)[0].header, 4) & 0x1;
                const auto runs = std::ranges::count_if(*parts, [](const Box& b) { return b.type == "trun"; });
                if (!run || run->dataOffsetAt == 0 || baseOffset != 0 || runs != 1) {
                    safe = false;
                    break;
                }
                offsets.emplace_back(body.size() + (run->dataOffsetAt - child.start), run->dataOffset);
                body.append(media.substr(child.start, child.size));
                anyTraf = true;
                continue;
            }
            bool dropsAll = false;
            auto trimmed = trimTraf(media, child, track->timescale, from, to, &dropsAll);
            if (!trimmed) {
                safe = false;
                break;
            }
            if (trimmed->droppedBytes > 0)
                dropped.emplace_back(trimmed->dataOffset - static_cast<std::int64_t>(trimmed->droppedBytes),
                                     trimmed->droppedBytes);
            if (trimmed->tailBytes > 0)
                dropped.emplace_back(trimmed->dataOffset + static_cast<std::int64_t>(trimmed->keptBytes),
                                     trimmed->tailBytes);
            if (dropsAll) {
                changed = true;
                continue;
            }
            // A run without per-sample fields keeps its size when samples leave.
            changed = changed || trimmed->bytes.size() != child.size || trimmed->dropsSome;
            offsets.emplace_back(body.size() + trimmed->dataOffsetAt, trimmed->dataOffset);
            body += trimmed->bytes;
            anyTraf = true;
        }
        ++i;
        if (!safe || !changed) {
            out.append(media.substr(box.start, box.size + mdat.size));
            continue;
        }
        if (!anyTraf) continue;  // all of it was sound outside the span
        // The dropped data leaves the mdat: the data after it moves back by its length.
        const auto payloadFrom = static_cast<std::int64_t>(mdat.start + mdat.header - box.start);
        const auto payloadTo = static_cast<std::int64_t>(mdat.start + mdat.size - box.start);
        std::ranges::sort(dropped);
        std::string payload;
        std::int64_t at = payloadFrom;
        for (const auto& [gone, length] : dropped) {
            if (gone < at || gone + static_cast<std::int64_t>(length) > payloadTo) {
                safe = false;
                break;
            }
            payload.append(media.substr(box.start + static_cast<std::size_t>(at), static_cast<std::size_t>(gone - at)));
            at = gone + static_cast<std::int64_t>(length);
        }
        if (!safe || mdat.header != 8) {
            out.append(media.substr(box.start, box.size + mdat.size));
            continue;
        }
        payload.append(
            media.substr(box.start + static_cast<std::size_t>(at), static_cast<std::size_t>(payloadTo - at)));
        const auto droppedBefore = [&](std::int64_t offset) {
            std::int64_t sum = 0;
            for (const auto& [gone, length] : dropped)
                if (gone < offset) sum += static_cast<std::int64_t>(length);
            return sum;
        };
        std::string moof(media.substr(box.start, box.header));
        moof += body;
        writeBE32(moof, 0, static_cast<std::uint32_t>(moof.size()));
        // The mdat follows the moof, which shrank: offsets from the moof's start move with it.
        const auto moved = static_cast<std::int64_t>(moof.size()) - static_cast<std::int64_t>(box.size);
        for (const auto& [place, offset] : offsets)
            writeBE32(moof, box.header + place, static_cast<std::uint32_t>(offset - droppedBefore(offset) + moved));
        out += moof;
        std::string header(media.substr(mdat.start, 8));
        writeBE32(header, 0, static_cast<std::uint32_t>(payload.size() + 8));
        out += header;
        out += payload;
    }
    return out;
}

}  // namespace vidmora::server
