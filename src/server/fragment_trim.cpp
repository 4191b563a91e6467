#include "server/fragment_trim.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace vidmora::server {

namespace {

std::uint64_t readBE(std::string_view s, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

void writeBE32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        s[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
}

struct Box {
    std::string_view type;
    std::size_t start = 0;   // of the header
    std::size_t header = 8;  // bytes before the payload
    std::size_t size = 0;
};

// The boxes directly inside data[from, to).
Result<std::vector<Box>> childBoxes(std::string_view data, std::size_t from, std::size_t to) {
    std::vector<Box> boxes;
    while (from + 8 <= to) {
        Box b{data.substr(from + 4, 4), from, 8, readBE(data, from, 4)};
        if (b.size == 1 && from + 16 <= to) {
            b.size = readBE(data, from + 8, 8);
            b.header = 16;
        } else if (b.size == 0) {
            b.size = to - from;
        }
        if (b.size < b.header || b.size > to - from) return fail(fmt::format("box {} runs past its parent", b.type));
        boxes.push_back(b);
        from += b.size;
    }
    return boxes;
}

const Box* find(const std::vector<Box>& boxes, std::string_view type) {
    for (const Box& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

struct Track {
    std::uint32_t id = 0;
    std::uint32_t timescale = 0;
    bool video = false;
};

std::vector<Track> tracksOf(std::string_view init) {
    std::vector<Track> tracks;
    auto top = childBoxes(init, 0, init.size());
    if (!top) return tracks;
    const Box* moov = find(*top, "moov");
    if (moov == nullptr) return tracks;
    auto traks = childBoxes(init, moov->start + moov->header, moov->start + moov->size);
    if (!traks) return tracks;
    for (const Box& trak : *traks) {
        if (trak.type != "trak") continue;
        auto parts = childBoxes(init, trak.start + trak.header, trak.start + trak.size);
        if (!parts) continue;
        const Box* tkhd = find(*parts, "tkhd");
        const Box* mdia = find(*parts, "mdia");
        if (tkhd == nullptr || mdia == nullptr) continue;
        auto media = childBoxes(init, mdia->start + mdia->header, mdia->start + mdia->size);
        if (!media) continue;
        const Box* mdhd = find(*media, "mdhd");
        const Box* hdlr = find(*media, "hdlr");
        if (mdhd == nullptr || hdlr == nullptr || hdlr->size < hdlr->header + 12 || tkhd->size < tkhd->header + 24 ||
            mdhd->size < mdhd->header + 24)
            continue;
        const std::size_t t = tkhd->start + tkhd->header, m = mdhd->start + mdhd->header;
        const bool t1 = init[t] == 1, m1 = init[m] == 1;
        tracks.push_back({static_cast<std::uint32_t>(readBE(init, t + (t1 ? 20 : 12), 4)),
                          static_cast<std::uint32_t>(readBE(init, m + (m1 ? 20 : 12), 4)),
                          init.substr(hdlr->start + hdlr->header + 8, 4) == "vide"});
    }
    return tracks;
}

std::optional<Track> videoTrackOf(std::string_view init) {
    for (const Track& t : tracksOf(init))
        if (t.video) return t;
    return std::nullopt;
}

struct Run {
    std::size_t dataOffsetAt = 0;  // where trun's data_offset lies in the media; 0 for none
    std::int64_t dataOffset = 0;
    std::uint64_t bytes = 0;
    std::optional<std::int64_t> firstShown;  // in the track's timescale
    std::optional<std::uint64_t> duration;   // of all its samples; nullopt when not said
};

// What a traf's run says: its data's place and size, and its first sample's presentation time.
Result<Run> runOf(std::string_view s, const Box& traf, std::uint32_t* trackId) {
    auto parts = childBoxes(s, traf.start + traf.header, traf.start + traf.size);
    if (!parts) return fail(parts.error());
    const Box* tfhd = find(*parts, "tfhd");
    const Box* tfdt = find(*parts, "tfdt");
    const Box* trun = find(*parts, "trun");
    if (tfhd == nullptr || trun == nullptr) return fail("traf without tfhd or trun");
    std::size_t h = tfhd->start + tfhd->header;
    const std::uint32_t hflags = static_cast<std::uint32_t>(readBE(s, h, 4)) & 0xffffff;
    *trackId = static_cast<std::uint32_t>(readBE(s, h + 4, 4));
    std::size_t at = h + 8 + ((hflags & 0x1) ? 8 : 0) + ((hflags & 0x2) ? 4 : 0);
    const bool hasDefaultDuration = (hflags & 0x8) != 0;
    const std::uint64_t defaultDuration = hasDefaultDuration ? readBE(s, at, 4) : 0;
    if (hasDefaultDuration) at += 4;
    const std::uint64_t defaultSize = (hflags & 0x10) ? readBE(s, at, 4) : 0;

    Run run;
    std::size_t r = trun->start + trun->header;
    const bool v1 = s[r] == 1;
    const std::uint32_t flags = static_cast<std::uint32_t>(readBE(s, r, 4)) & 0xffffff;
    const std::uint64_t count = readBE(s, r + 4, 4);
    at = r + 8;
    if (flags & 0x1) {
        run.dataOffsetAt = at;
        run.dataOffset = static_cast<std::int32_t>(readBE(s, at, 4));
        at += 4;
    }
    if (flags & 0x4) at += 4;
    const std::size_t perSample =
        ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
    if (at + count * perSample > trun->start + trun->size) return fail("trun runs past its box");
    if (flags & 0x100)
        run.duration = 0;
    else if (hasDefaultDuration)
        run.duration = defaultDuration * count;
    for (std::uint64_t i = 0; i < count; ++i, at += perSample) {
        if (flags & 0x100) *run.duration += readBE(s, at, 4);
        std::size_t f = at + ((flags & 0x100) ? 4 : 0);
        run.bytes += (flags & 0x200) ? readBE(s, f, 4) : defaultSize;
        if (i == 0 && tfdt != nullptr) {
            const std::size_t d = tfdt->start + tfdt->header;
            std::int64_t shown = static_cast<std::int64_t>(readBE(s, d + 4, s[d] == 1 ? 8 : 4));
            if (flags & 0x800) {
                const std::size_t c = f + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0);
                const std::uint64_t cto = readBE(s, c, 4);
                shown += v1 ? static_cast<std::int32_t>(cto) : static_cast<std::int64_t>(cto);
            }
            run.firstShown = shown;
        }
    }
    return run;
}

}  // namespace

Result<std::string> shiftFragmentTimes(std::string_view init, std::string_view media, double seconds) {
    const std::vector<Track> tracks = tracksOf(init);
    auto top = childBoxes(media, 0, media.size());
    if (!top) return fail(top.error());
    std::string out(media);
    for (const Box& moof : *top) {
        if (moof.type != "moof") continue;
        auto trafs = childBoxes(media, moof.start + moof.header, moof.start + moof.size);
        if (!trafs) return fail(trafs.error());
        for (const Box& traf : *trafs) {
            if (traf.type != "traf") continue;
            auto parts = childBoxes(media, traf.start + traf.header, traf.start + traf.size);
            if (!parts) return fail(parts.error());
            const Box* tfhd = find(*parts, "tfhd");
            const Box* tfdt = find(*parts, "tfdt");
            if (tfhd == nullptr || tfdt == nullptr || tfhd->size < tfhd->header + 8) return fail("traf without times");
            const auto id = static_cast<std::uint32_t>(readBE(media, tfhd->start + tfhd->header + 4, 4));
            auto track = std::ranges::find(tracks, id, &Track::id);
            if (track == tracks.end()) return fail(fmt::format("fragment of unknown track {}", id));
            const std::size_t d = tfdt->start + tfdt->header;
            const bool wide = media[d] == 1;
            if (tfdt->size < tfdt->header + (wide ? 12u : 8u)) return fail("tfdt too short");
            const auto was = static_cast<std::int64_t>(readBE(media, d + 4, wide ? 8 : 4));
            // Only the sound encoder's priming at the file's very start lands before zero, and
            // players read the time as unsigned: it starts at zero instead, 21 ms late.
            const std::int64_t now = std::max<std::int64_t>(0, was + std::llround(seconds * track->timescale));
            if (!wide && now > 0xffffffffLL) return fail("fragment time out of range");
            const std::size_t bytes = wide ? 8 : 4;
            for (std::size_t k = 0; k < bytes; ++k)
                out[d + 4 + k] = static_cast<char>((static_cast<std::uint64_t>(now) >> (8 * (bytes - 1 - k))) & 0xff);
        }
    }
    return out;
}

Result<std::optional<FragmentSpan>> fragmentsSpan(std::string_view init, std::string_view media) {
    const std::vector<Track> tracks = tracksOf(init);
    auto top = childBoxes(media, 0, media.size());
    if (!top) return fail(top.error());
    std::optional<FragmentSpan> span;
    for (const Box& moof : *top) {
        if (moof.type != "moof") continue;
        auto trafs = childBoxes(media, moof.start + moof.header, moof.start + moof.size);
        if (!trafs) return fail(trafs.error());
        for (const Box& traf : *trafs) {
            if (traf.type != "traf") continue;
            auto parts = childBoxes(media, traf.start + traf.header, traf.start + traf.size);
            if (!parts) return fail(parts.error());
            const Box* tfdt = find(*parts, "tfdt");
            std::uint32_t id = 0;
            auto run = runOf(media, traf, &id);
            if (!run) return fail(run.error());
            auto track = std::ranges::find(tracks, id, &Track::id);
            if (tfdt == nullptr || !run->duration || track == tracks.end() || track->timescale == 0) continue;
            const std::size_t d = tfdt->start + tfdt->header;
            if (tfdt->size < tfdt->header + (media[d] == 1 ? 12u : 8u)) return fail("tfdt too short");
            const auto from = readBE(media, d + 4, media[d] == 1 ? 8 : 4);
            const double starts = static_cast<double>(from) / track->timescale;
            const double ends = static_cast<double>(from + *run->duration) / track->timescale;
            if (!span) span = FragmentSpan{starts, ends};
            span->start = std::min(span->start, starts);
            span->end = std::max(span->end, ends);
        }
    }
    return span;
}

namespace {

// One traf of sound with its first `drop` samples taken out, and where its data offset lies in
// the bytes returned; nullopt when the traf is not of the one simple kind ffmpeg writes.
struct TrimmedTraf {
    std::string bytes;
    std::size_t dataOffsetAt = 0;  // in `bytes`; 0 for none
    std::int64_t dataOffset = 0;   // from the old moof's start, past the dropped samples' data
};

std::optional<TrimmedTraf> trimTraf(std::string_view s, const Box& traf, std::uint32_t timescale, double start,
                                    bool* dropsAll) {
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
    const std::size_t d = tfdt.start + tfdt.header;
    const bool wide = s[d] == 1;
    if (tfdt.size < tfdt.header + (wide ? 12u : 8u)) return std::nullopt;
    const std::uint64_t decodeTime = readBE(s, d + 4, wide ? 8 : 4);

    const std::size_t r = trun.start + trun.header;
    if (trun.size < trun.header + 8) return std::nullopt;
    const auto flags = static_cast<std::uint32_t>(readBE(s, r, 4)) & 0xffffff;
    const std::uint64_t count = readBE(s, r + 4, 4);
    if (!(flags & 0x1) || (!(flags & 0x100) && !(hflags & 0x8))) return std::nullopt;
    const std::size_t head = 8 + 4 + ((flags & 0x4) ? 4 : 0);
    const std::size_t perSample =
        ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
    if (r + head + count * perSample > trun.start + trun.size) return std::nullopt;
    // Half a millisecond of slack: the cut's time is a rounded copy of the key frame's.
    const double limit = (start - 0.0005) * timescale;
    std::uint64_t time = decodeTime, bytes = 0, drop = 0;
    for (; drop < count; ++drop) {
        if (static_cast<double>(time) >= limit) break;
        const std::size_t e = r + head + drop * perSample;
        time += (flags & 0x100) ? readBE(s, e, 4) : defaultDuration;
        bytes += (flags & 0x200) ? readBE(s, e + ((flags & 0x100) ? 4 : 0), 4) : defaultSize;
    }
    *dropsAll = drop == count;
    TrimmedTraf out;
    out.dataOffset = static_cast<std::int32_t>(readBE(s, r + 8, 4)) + static_cast<std::int64_t>(bytes);
    if (drop == 0 || drop == count) {
        out.bytes = std::string(s.substr(traf.start, traf.size));
        out.dataOffsetAt = r + 8 - traf.start;
        return out;
    }
    std::string newTfdt(s.substr(tfdt.start, tfdt.size));
    for (int k = 0, n = wide ? 8 : 4; k < n; ++k)
        newTfdt[tfdt.header + 4 + static_cast<std::size_t>(k)] = static_cast<char>((time >> (8 * (n - 1 - k))) & 0xff);
    std::string newTrun(s.substr(trun.start, trun.header + head));
    newTrun.append(s.substr(r + head + drop * perSample, (count - drop) * perSample));
    writeBE32(newTrun, 0, static_cast<std::uint32_t>(newTrun.size()));
    writeBE32(newTrun, trun.header + 4, static_cast<std::uint32_t>(count - drop));
    out.bytes = std::string(s.substr(traf.start, traf.header));
    out.bytes.append(s.substr(tfhd.start, tfhd.size));
    out.bytes += newTfdt;
    out.dataOffsetAt = out.bytes.size() + trun.header + 8;
    out.bytes += newTrun;
    writeBE32(out.bytes, 0, static_cast<std::uint32_t>(out.bytes.size()));
    return out;
}

}  // namespace

Result<std::string> dropSoundBefore(std::string_view init, std::string_view media, double start) {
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
        // The new moof's children, and for each traf kept where its data offset is and what it is.
        std::string body;
        std::vector<std::pair<std::size_t, std::int64_t>> offsets;
        bool changed = false, safe = true, anyTraf = false;
        for (const Box& child : *children) {
            if (child.type != "traf") {
                body.append(media.substr(child.start, child.size));
                continue;
            }
            auto tfhd = childBoxes(media, child.start + child.header, child.start + child.size);
            if (!tfhd || tfhd->empty() || (*tfhd)[0].type != "tfhd" || (*tfhd)[0].size < (*tfhd)[0].header + 8) {
                safe = false;
                break;
            }
            const auto id = static_cast<std::uint32_t>(readBE(media, (*tfhd)[0].start + (*tfhd)[0].header + 4, 4));
            auto track = std::ranges::find(tracks, id, &Track::id);
            if (track == tracks.end() || track->timescale == 0) {
                safe = false;
                break;
            }
            if (track->video) {
                std::uint32_t ignored = 0;
                auto run = runOf(media, child, &ignored);
                if (!run || run->dataOffsetAt == 0) {
                    safe = false;
                    break;
                }
                offsets.emplace_back(body.size() + (run->dataOffsetAt - child.start), run->dataOffset);
                body.append(media.substr(child.start, child.size));
                anyTraf = true;
                continue;
            }
            bool dropsAll = false;
            auto trimmed = trimTraf(media, child, track->timescale, start, &dropsAll);
            if (!trimmed) {
                safe = false;
                break;
            }
            if (dropsAll) {
                changed = true;
                continue;
            }
            changed = changed || trimmed->bytes.size() != child.size;
            offsets.emplace_back(body.size() + trimmed->dataOffsetAt, trimmed->dataOffset);
            body += trimmed->bytes;
            anyTraf = true;
        }
        ++i;
        if (!safe || !changed) {
            out.append(media.substr(box.start, box.size + mdat.size));
            continue;
        }
        if (!anyTraf) continue;  // all of it was sound from before the cut
        std::string moof(media.substr(box.start, box.header));
        moof += body;
        writeBE32(moof, 0, static_cast<std::uint32_t>(moof.size()));
        // The mdat follows the moof, which shrank: offsets from the moof's start move with it.
        const auto moved = static_cast<std::int64_t>(moof.size()) - static_cast<std::int64_t>(box.size);
        for (const auto& [at, offset] : offsets)
            writeBE32(moof, box.header + at, static_cast<std::uint32_t>(offset + moved));
        out += moof;
        out.append(media.substr(mdat.start, mdat.size));
    }
    return out;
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
