/*
 * Reads fields out of the nested boxes of an MP4 held in memory, by offset and without copying
 * payload. childBoxes splits one level and find picks a box by type; tracksOf and runOf go deeper
 * by passing a found box's payload as the next range. A Box holds positions in the string it was
 * read from and a view of it, so it is useless without that string. On damage tracksOf leaves
 * tracks out, while runOf returns an error.
 */
#include "server/fragment_boxes.h"

#include <fmt/format.h>

namespace vidmora::server::mp4 {

// A box opens with a 4-byte size, which counts the header, and a 4-byte type. The caller must keep
// `to` within `data`; a tail of fewer than 8 bytes is ignored.
Result<std::vector<Box>> childBoxes(std::string_view data, std::size_t from, std::size_t to) {
    std::vector<Box> boxes;
    while (from + 8 <= to) {
        Box b{data.substr(from + 4, 4), from, 8, readBE(data, from, 4)};
        // Size 1 means the real size follows the type in 8 bytes. Without room for it the size
        // stays 1 and fails the check below.
        if (b.size == 1 && from + 16 <= to) {
            b.size = readBE(data, from + 8, 8);
            b.header = 16;
        } else if (b.size == 0) {
            b.size = to - from;
        }
        // Comparing with what is left, rather than adding the size to `from`, keeps a huge 64-bit
        // size from wrapping round. A size no smaller than the header also makes the loop advance.
        if (b.size < b.header || b.size > to - from) return fail(fmt::format("box {} runs past its parent", b.type));
        boxes.push_back(b);
        from += b.size;
    }
    return boxes;
}

// The result points into `boxes`, so the vector must outlive it. Of several boxes of one type the
// first is given.
const Box* find(const std::vector<Box>& boxes, std::string_view type) {
    for (const Box& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

std::optional<DecodeTime> decodeTimeOf(std::string_view s, const Box& tfdt) {
    // Version and flags take 4 bytes, then comes the time in 4 bytes, or in 8 for version 1.
    if (tfdt.size < tfdt.header + 8) return std::nullopt;
    const std::size_t d = tfdt.start + tfdt.header;
    const bool wide = s[d] == 1;
    if (wide && tfdt.size < tfdt.header + 12) return std::nullopt;
    return DecodeTime{d + 4, wide, static_cast<std::int64_t>(readBE(s, d + 4, wide ? 8 : 4))};
}

void writeDecodeTime(std::string& out, std::size_t at, bool wide, std::uint64_t value) {
    const std::size_t bytes = wide ? 8 : 4;
    // Highest byte first: with 4 bytes, k = 0 shifts by 24. Bits beyond the width are lost, so the
    // caller checks the range beforehand.
    for (std::size_t k = 0; k < bytes; ++k) out[at + k] = static_cast<char>((value >> (8 * (bytes - 1 - k))) & 0xff);
}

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
        // Version 1 has two 8-byte times ahead of the field read below, version 0 two 4-byte ones,
        // which puts it at 4 + 16 = 20 or 4 + 8 = 12. Asking for 24 bytes covers both.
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

Result<Run> runOf(std::string_view s, const Box& traf, std::uint32_t* trackId) {
    auto parts = childBoxes(s, traf.start + traf.header, traf.start + traf.size);
    if (!parts) return fail(parts.error());
    const Box* tfhd = find(*parts, "tfhd");
    const Box* tfdt = find(*parts, "tfdt");
    const Box* trun = find(*parts, "trun");
    if (tfhd == nullptr || trun == nullptr) return fail("traf without tfhd or trun");
    if (tfhd->size < tfhd->header + 8 || trun->size < trun->header + 8) return fail("tfhd or trun too short");
    Run run;
    if (tfdt != nullptr) {
        auto decoded = decodeTimeOf(s, *tfdt);
        if (!decoded) return fail("tfdt too short");
        run.decodeTime = decoded->value;
    }
    std::size_t h = tfhd->start + tfhd->header;
    const std::uint32_t hflags = static_cast<std::uint32_t>(readBE(s, h, 4)) & 0xffffff;
    *trackId = static_cast<std::uint32_t>(readBE(s, h + 4, 4));
    // Flag bits say which optional fields follow the track id, in this order. Flags 0x18, for
    // example, add a default duration and a default size, 8 bytes in all.
    const std::size_t fields = ((hflags & 0x1) ? 8 : 0) + ((hflags & 0x2) ? 4 : 0) + ((hflags & 0x8) ? 4 : 0) +
                               ((hflags & 0x10) ? 4 : 0) + ((hflags & 0x20) ? 4 : 0);
    if (tfhd->size < tfhd->header + 8 + fields) return fail("tfhd too short for its fields");
    std::size_t at = h + 8 + ((hflags & 0x1) ? 8 : 0) + ((hflags & 0x2) ? 4 : 0);
    const bool hasDefaultDuration = (hflags & 0x8) != 0;
    const std::uint64_t defaultDuration = hasDefaultDuration ? readBE(s, at, 4) : 0;
    if (hasDefaultDuration) at += 4;
    const std::uint64_t defaultSize = (hflags & 0x10) ? readBE(s, at, 4) : 0;

    std::size_t r = trun->start + trun->header;
    const bool v1 = s[r] == 1;
    const std::uint32_t flags = static_cast<std::uint32_t>(readBE(s, r, 4)) & 0xffffff;
    const std::uint64_t count = readBE(s, r + 4, 4);
    at = r + 8;
    if (at + ((flags & 0x1) ? 4 : 0) + ((flags & 0x4) ? 4 : 0) > trun->start + trun->size)
        return fail("trun too short for its fields");
    if (flags & 0x1) {
        run.dataOffsetAt = at;
        run.dataOffset = static_cast<std::int32_t>(readBE(s, at, 4));
        at += 4;
    }
    if (flags & 0x4) at += 4;
    const std::size_t perSample =
        ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
    // The count is a 32-bit number and perSample at most 16, so the product cannot overflow 64
    // bits.
    if (at + count * perSample > trun->start + trun->size) return fail("trun runs past its box");
    if (flags & 0x100)
        run.duration = 0;
    else if (hasDefaultDuration)
        run.duration = defaultDuration * count;
    if (perSample == 0) {
        // Every sample as the defaults say: nothing to walk, whatever the count claims.
        run.bytes = defaultSize * count;
        // Without per-sample fields there is no composition offset, so the first sample is shown
        // at its decode time.
        if (count > 0) run.firstShown = run.decodeTime;
        return run;
    }
    for (std::uint64_t i = 0; i < count; ++i, at += perSample) {
        if (flags & 0x100) *run.duration += readBE(s, at, 4);
        std::size_t f = at + ((flags & 0x100) ? 4 : 0);
        run.bytes += (flags & 0x200) ? readBE(s, f, 4) : defaultSize;
        if (i == 0 && run.decodeTime) {
            std::int64_t shown = *run.decodeTime;
            if (flags & 0x800) {
                const std::size_t c = f + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0);
                const std::uint64_t cto = readBE(s, c, 4);
                // Version 1 offsets are signed: 0xffffff9c on a decode time of 1000 gives 900.
                shown += v1 ? static_cast<std::int32_t>(cto) : static_cast<std::int64_t>(cto);
            }
            run.firstShown = shown;
        }
    }
    return run;
}

}  // namespace vidmora::server::mp4
