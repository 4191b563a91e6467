/*
 * Edits segments and init sections as byte strings, at positions found by the mp4 box readers.
 * Shifting times and clearing bit rates overwrite fields in place, so box sizes and offsets stay
 * as they were; dropping video removes bytes and has to repair both. Fragments are matched to the
 * init section's tracks by track id, which is where the timescales come from. The functions share
 * no state, and the ones that can fail return an error instead of a half-edited segment.
 */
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
    // The copy keeps its length throughout, so offsets found in `media` hold in `out` as well.
    std::string out(media);
    auto shifted = forEachTraf(media, [&](const Box&, const std::vector<Box>& parts) -> Result<void> {
        const Box* tfhd = find(parts, "tfhd");
        const Box* tfdt = find(parts, "tfdt");
        if (tfhd == nullptr || tfdt == nullptr || tfhd->size < tfhd->header + 8) return fail("traf without times");
        const auto id = static_cast<std::uint32_t>(readBE(media, tfhd->start + tfhd->header + 4, 4));
        // The track gives the timescale: 6 seconds are 540000 ticks at 90000 but 288000 at 48000.
        // A fragment of an unlisted track cannot be converted and fails the call.
        auto track = std::ranges::find(tracks, id, &Track::id);
        if (track == tracks.end()) return fail(fmt::format("fragment of unknown track {}", id));
        auto was = decodeTimeOf(media, *tfdt);
        if (!was) return fail("tfdt too short");
        // Only the sound encoder's priming at the file's very start lands before zero, and
        // players read the time as unsigned: it starts at zero instead, 21 ms late.
        const std::int64_t now = std::max<std::int64_t>(0, was->value + std::llround(seconds * track->timescale));
        // A wider value would need a larger tfdt, and with it new sizes for the boxes around it,
        // so this is an error.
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
        // Fragments that cannot be placed in time are passed over rather than failing the call; a
        // zero timescale would mean dividing by zero below.
        if (!run->decodeTime || !run->duration || track == tracks.end() || track->timescale == 0) return ok();
        const std::int64_t from = *run->decodeTime;
        const double starts = static_cast<double>(from) / track->timescale;
        const double ends = static_cast<double>(from + static_cast<std::int64_t>(*run->duration)) / track->timescale;
        // The first usable fragment seeds the span and later ones widen it: 0 to 6 and 0 to 6.02
        // give 0 to 6.02.
        if (!span) span = FragmentSpan{starts, ends};
        span->start = std::min(span->start, starts);
        span->end = std::max(span->end, ends);
        return ok();
    });
    if (!read) return fail(read.error());
    return span;
}

// Works on one moof and the mdat right behind it at a time, and copies other boxes as they are,
// except mfra. With `end` 6 and a timescale of 90000, the limit is 5.999 * 90000 = 539910 ticks.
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
        // Advancing `i` here uses up the mdat, which would otherwise be copied again on the next
        // pass.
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
            // The test is on the shown time, since with B-frames a key frame is decoded before
            // frames that are shown ahead of it. A run without a tfdt has no shown time and stays.
            if (id == video->id && run->firstShown && static_cast<double>(*run->firstShown) >= limit) {
                cut = traf;
                cutRun = *run;
            }
        }
        if (!cut) {
            // The mdat begins where the moof ends, so one substring takes both.
            out.append(media.substr(box.start, box.size + mdat.size));
            continue;
        }
        // The fragment without that traf, its data taken out of the mdat and every other
        // run's data offset (from the moof's start) moved by what went before it.
        std::string moof(media.substr(box.start, cut->start - box.start));
        moof.append(media.substr(cut->start + cut->size, box.start + box.size - cut->start - cut->size));
        // A run that gives no data offset has 0 here, which points at the moof itself and fails
        // the check below.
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
            // Say the moof has 292 bytes, its mdat an 8-byte header, the cut traf 100 bytes and
            // its video 5000. Sound behind the video moves from 5300 to 200; sound ahead of it
            // from 300 to 200.
            std::int64_t moved = run->dataOffset - static_cast<std::int64_t>(cut->size);
            if (box.start + static_cast<std::size_t>(run->dataOffset) > cutFrom)
                moved -= static_cast<std::int64_t>(cutRun.bytes);
            // dataOffsetAt counts from the start of `media`, but `moof` begins at box.start and
            // has already lost the traf, so fields behind the cut sit that much earlier.
            const std::size_t at = run->dataOffsetAt - box.start - (run->dataOffsetAt > cut->start ? cut->size : 0);
            writeBE32(moof, at, static_cast<std::uint32_t>(moved));
        }
        if (kept == 0) continue;  // video alone: the whole fragment goes
        // The copied size still counts the removed traf.
        writeBE32(moof, 0, static_cast<std::uint32_t>(moof.size()));
        std::string data(media.substr(mdat.start + mdat.header, cutFrom - mdat.start - mdat.header));
        data.append(media.substr(cutFrom + cutRun.bytes, mdat.start + mdat.size - cutFrom - cutRun.bytes));
        std::string header(8, '\0');
        // The size counts the new 8-byte header too: 1000 bytes of data give 1008.
        writeBE32(header, 0, static_cast<std::uint32_t>(data.size() + 8));
        header.replace(4, 4, "mdat");
        out += moof;
        out += header;
        out += data;
    }
    return out;
}

namespace {

// An MPEG-4 descriptor's length: up to four bytes of seven bits each; 0 when it runs out.
std::size_t descriptorLength(std::string_view s, std::size_t* at, std::size_t end) {
    std::size_t length = 0;
    for (int i = 0; i < 4 && *at < end; ++i) {
        const auto byte = static_cast<unsigned char>(s[(*at)++]);
        length = (length << 7) | (byte & 0x7f);
        // A set high bit means another length byte follows: 0x81 0x05 is (1 << 7) | 5 = 133.
        // Callers here ignore the value and need just `at` moved past it.
        if (!(byte & 0x80)) return length;
    }
    return 0;
}

void zero(std::string& s, std::size_t at, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) s[at + i] = '\0';
}

// esds: ES_Descriptor (tag 3), then its DecoderConfigDescriptor (tag 4), whose maxBitrate and
// avgBitrate follow the object type, the stream type and a 3-byte buffer size.
void clearEsds(std::string& s, const Box& esds) {
    const std::size_t end = esds.start + esds.size;
    std::size_t at = esds.start + esds.header + 4;
    // Nothing is written until both tags have matched, so an esds of another shape is left as it
    // was.
    if (at >= end || s[at++] != 0x03) return;
    descriptorLength(s, &at, end);
    if (at + 3 > end) return;
    const auto flags = static_cast<unsigned char>(s[at + 2]);
    at += 3;
    // Three flag bits announce optional fields that must be stepped over to reach the next tag: a
    // 2-byte id, a URL behind its length byte, and another 2-byte id.
    if (flags & 0x80) at += 2;
    if ((flags & 0x40) && at < end) at += 1 + static_cast<unsigned char>(s[at]);
    if (flags & 0x20) at += 2;
    if (at >= end || s[at++] != 0x04) return;
    descriptorLength(s, &at, end);
    // 1 + 1 + 3 bytes come before the two 4-byte rates, hence 5, 8 and 13.
    if (at + 13 <= end) zero(s, at + 5, 8);
}

}  // namespace

std::string withoutMeasuredBitrates(std::string init) {
    // The boxes on the way from the top to the sample entries, and where an entry's own boxes
    // begin after its fixed fields.
    const auto inside = [&init](const Box& b, std::size_t skip = 0) {
        // A `skip` beyond the box's end leaves no range to read, and childBoxes then gives an
        // empty list.
        return childBoxes(init, b.start + b.header + skip, b.start + b.size);
    };
    auto top = childBoxes(init, 0, init.size());
    if (!top) return init;
    for (const Box& moov : *top) {
        if (moov.type != "moov") continue;
        auto traks = inside(moov);
        for (const Box& trak : traks ? *traks : std::vector<Box>{}) {
            std::optional<Box> at = trak;
            for (std::string_view step : {"mdia", "minf", "stbl", "stsd"}) {
                auto children = inside(*at);
                const Box* next = children ? find(*children, step) : nullptr;
                if (next == nullptr) {
                    at.reset();
                    break;
                }
                // Copied, because `next` points into `children`, which is gone after this step.
                at = *next;
            }
            if (!at) continue;
            auto entries = inside(*at, 8);  // version, flags and the entry count
            for (const Box& entry : entries ? *entries : std::vector<Box>{}) {
                const bool picture = entry.type == "avc1" || entry.type == "avc3" || entry.type == "hvc1" ||
                                     entry.type == "hev1" || entry.type == "av01" || entry.type == "vp09";
                const std::size_t fields = picture ? 78 : 28;  // a visual sample entry's, else sound's
                if (entry.size < entry.header + fields) continue;
                auto boxes = inside(entry, fields);
                for (const Box& b : boxes ? *boxes : std::vector<Box>{}) {
                    if (b.type == "esds") clearEsds(init, b);
                    // The first 4 bytes are the buffer size, which is kept; the maximum and
                    // average rates follow. Zeroing does not resize `init`, so the type views held
                    // by the boxes stay valid during the walk.
                    if (b.type == "btrt" && b.size >= b.header + 12) zero(init, b.start + b.header + 4, 8);
                }
            }
        }
    }
    return init;
}

}  // namespace vidmora::server
