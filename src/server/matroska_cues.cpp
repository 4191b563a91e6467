/*
 * Finds the times, in seconds, at which a Matroska file's own Cues index points into one chosen
 * video track. It reads through a ReadAt callback, taking a few header bytes at a time and loading
 * whole bodies just for the small index parts, so the media data stay untouched. The path is EBML
 * header, Segment, then a walk over top-level elements and SeekHeads to learn where Info, Tracks
 * and Cues lie. Info gives the tick length and Tracks the track number, and both must be known
 * before the Cues can be turned into times. Null means no usable index was found.
 */
#include "server/container_index.h"

#include <algorithm>
#include <bit>
#include <span>

namespace vidmora::server {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Ids are written with their length marker left in, the form readVint returns when keepMarker is
// true; kSeek, for example, is the two bytes 0x4D 0xBB.
constexpr std::uint64_t kEbml = 0x1A45DFA3;
constexpr std::uint64_t kSegment = 0x18538067;
constexpr std::uint64_t kSeekHead = 0x114D9B74;
constexpr std::uint64_t kSeek = 0x4DBB;
constexpr std::uint64_t kSeekId = 0x53AB;
constexpr std::uint64_t kSeekPosition = 0x53AC;
constexpr std::uint64_t kInfo = 0x1549A966;
constexpr std::uint64_t kTimestampScale = 0x2AD7B1;
constexpr std::uint64_t kTracks = 0x1654AE6B;
constexpr std::uint64_t kTrackEntry = 0xAE;
constexpr std::uint64_t kTrackNumber = 0xD7;
constexpr std::uint64_t kTrackType = 0x83;
constexpr std::uint64_t kCues = 0x1C53BB6B;
constexpr std::uint64_t kCuePoint = 0xBB;
constexpr std::uint64_t kCueTime = 0xB3;
constexpr std::uint64_t kCueTrackPositions = 0xB7;
constexpr std::uint64_t kCueTrack = 0xF7;
constexpr std::uint64_t kCluster = 0x1F43B675;
constexpr std::uint64_t kVideoTrackType = 1;

// Top-level elements looked at before giving up on finding the index.
constexpr int kTopLevelLimit = 4096;

struct Vint {
    std::uint64_t value = 0;
    std::size_t length = 0;
    bool unknown = false;  // all value bits set: a size that is not known
};

// An element id keeps its length marker; a size loses it.
std::optional<Vint> readVint(Bytes data, std::size_t maxLength, bool keepMarker) {
    if (data.empty() || data[0] == 0) return std::nullopt;
    // The leading zero bits of the first byte give the length: 0x4D is 01001101, one zero, so two
    // bytes. A first byte of 0 was refused above, as it would mean more than eight.
    const std::size_t length = static_cast<std::size_t>(std::countl_zero(data[0])) + 1;
    if (length > maxLength || length > data.size()) return std::nullopt;
    Vint v;
    v.length = length;
    const std::uint8_t marker = static_cast<std::uint8_t>(0x80 >> (length - 1));
    // For a size, marker - 1 masks the marker bit away: 0x82 gives 2, and 0x40 0x7F gives (0 << 8)
    // | 0x7F = 127.
    v.value = keepMarker ? data[0] : data[0] & (marker - 1);
    bool allOnes = (data[0] & (marker - 1)) == marker - 1;
    for (std::size_t i = 1; i < length; ++i) {
        v.value = (v.value << 8) | data[i];
        allOnes = allOnes && data[i] == 0xff;
    }
    v.unknown = !keepMarker && allOnes;
    return v;
}

struct Header {
    std::uint64_t id = 0;
    std::uint64_t headerLength = 0;
    std::uint64_t size = 0;
    bool unknownSize = false;
};

std::optional<Header> readHeader(Bytes data) {
    auto id = readVint(data, 4, true);
    if (!id) return std::nullopt;
    auto size = readVint(data.subspan(id->length), 8, false);
    if (!size) return std::nullopt;
    return Header{id->value, id->length + size->length, size->value, size->unknown};
}

// Calls f(id, body) for each child; false when the data are malformed.
template <class F>
bool forEachChild(Bytes data, F&& f) {
    while (!data.empty()) {
        auto h = readHeader(data);
        // The header was parsed out of these same bytes, so headerLength cannot exceed data.size()
        // and the subtraction cannot wrap. Children before a malformed one have already been
        // passed to f when this returns false, so a caller that ignores the result keeps what they
        // gave.
        if (!h || h->unknownSize || h->size > data.size() - h->headerLength) return false;
        f(h->id, data.subspan(h->headerLength, h->size));
        data = data.subspan(h->headerLength + h->size);
    }
    return true;
}

// Big-endian; an empty body reads as 0, and more than eight bytes give null because they would not
// fit.
std::optional<std::uint64_t> readUnsigned(Bytes body) {
    if (body.size() > 8) return std::nullopt;
    std::uint64_t v = 0;
    for (std::uint8_t b : body) v = (v << 8) | b;
    return v;
}

// A view, not a copy: the string has to outlive every span taken from it.
Bytes asBytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct FileHeader {
    Header header;
    std::uint64_t offset = 0;  // of the element's id
};

std::optional<FileHeader> headerAt(const ReadAt& read, std::uint64_t offset, std::uint64_t size) {
    if (offset >= size) return std::nullopt;
    // Twelve bytes hold the longest header readHeader accepts, a 4-byte id and an 8-byte size.
    // Near the end of the file fewer will do, as long as the header itself is complete.
    const std::string bytes = read(offset, 12);
    auto h = readHeader(asBytes(bytes));
    if (!h) return std::nullopt;
    return FileHeader{*h, offset};
}

// The element's body, when its size is known, inside the file and within the limit.
std::optional<std::string> bodyOf(const ReadAt& read, const FileHeader& e, std::uint64_t size) {
    // Testing start > size before computing size - start keeps the unsigned subtraction from
    // wrapping.
    const std::uint64_t start = e.offset + e.header.headerLength;
    if (e.header.unknownSize || e.header.size > kIndexPartLimit || start > size || e.header.size > size - start)
        return std::nullopt;
    std::string body = read(start, static_cast<std::size_t>(e.header.size));
    if (body.size() != e.header.size) return std::nullopt;
    return body;
}

}  // namespace

std::optional<std::vector<double>> matroskaCueTimes(const ReadAt& read, std::uint64_t size, int videoOrdinal) {
    auto ebml = headerAt(read, 0, size);
    if (!ebml || ebml->header.id != kEbml || ebml->header.unknownSize) return std::nullopt;
    auto segment = headerAt(read, ebml->header.headerLength + ebml->header.size, size);
    if (!segment || segment->header.id != kSegment) return std::nullopt;
    const std::uint64_t segmentStart = segment->offset + segment->header.headerLength;
    // A Segment of unknown size, or one claiming more than the file holds, is taken to run to the
    // end of the file, so a cut-off file can still be searched.
    const std::uint64_t segmentEnd =
        segment->header.unknownSize || segment->header.size > size - std::min(size, segmentStart)
            ? size
            : segmentStart + segment->header.size;

    // Where the parts are: met on the way, or named by a SeekHead (relative to the segment).
    std::optional<std::uint64_t> infoAt, tracksAt, cuesAt;
    std::vector<std::uint64_t> seekHeads;
    // The first position noted for a part wins, so an element met on the walk takes precedence
    // over a SeekHead entry. Refusing repeats and stopping at four SeekHeads ends the search even
    // when they name each other in a circle.
    auto note = [&](std::uint64_t id, std::uint64_t at) {
        if (id == kInfo && !infoAt) infoAt = at;
        if (id == kTracks && !tracksAt) tracksAt = at;
        if (id == kCues && !cuesAt) cuesAt = at;
        if (id == kSeekHead && seekHeads.size() < 4 &&
            std::find(seekHeads.begin(), seekHeads.end(), at) == seekHeads.end())
            seekHeads.push_back(at);
    };
    std::uint64_t at = segmentStart;
    for (int n = 0; n < kTopLevelLimit && at < segmentEnd; ++n) {
        auto e = headerAt(read, at, size);
        if (!e || e->header.unknownSize) break;
        note(e->header.id, at);
        // Once a SeekHead is known, it is left to name what lies behind the media data. Without
        // one the walk goes on from cluster to cluster, one header read each, until
        // kTopLevelLimit.
        if (e->header.id == kCluster && !seekHeads.empty()) break;
        if (e->header.size > segmentEnd - at - e->header.headerLength) break;
        at += e->header.headerLength + e->header.size;
    }
    // By index: a SeekHead may name another, which note() appends while this runs.
    for (std::size_t i = 0; i < seekHeads.size(); ++i) {  // NOLINT(modernize-loop-convert)
        auto e = headerAt(read, seekHeads[i], size);
        if (!e || e->header.id != kSeekHead) continue;
        auto body = bodyOf(read, *e, size);
        if (!body) continue;
        forEachChild(asBytes(*body), [&](std::uint64_t id, Bytes seek) {
            if (id != kSeek) return;
            std::optional<std::uint64_t> target, position;
            forEachChild(seek, [&](std::uint64_t field, Bytes value) {
                if (field == kSeekId) {
                    if (auto v = readVint(value, 4, true); v && v->length == value.size()) target = v->value;
                } else if (field == kSeekPosition) {
                    position = readUnsigned(value);
                }
            });
            // Keeps the sum below inside the file: with segmentStart 52, a position of 100 means
            // offset 152.
            if (target && position && *position < size - std::min(size, segmentStart))
                note(*target, segmentStart + *position);
        });
    }
    // Info may be missing, since the tick length has a default; the other two have none.
    if (!cuesAt || !tracksAt) return std::nullopt;

    // The id is checked again because an offset taken from a SeekHead may point at something else.
    auto load = [&](std::optional<std::uint64_t> offset, std::uint64_t id) -> std::optional<std::string> {
        if (!offset) return std::nullopt;
        auto e = headerAt(read, *offset, size);
        if (!e || e->header.id != id) return std::nullopt;
        return bodyOf(read, *e, size);
    };

    std::uint64_t scale = 1'000'000;  // nanoseconds per tick unless Info says
    if (auto info = load(infoAt, kInfo)) {
        forEachChild(asBytes(*info), [&](std::uint64_t id, Bytes value) {
            if (id == kTimestampScale)
                if (auto v = readUnsigned(value); v && *v > 0) scale = *v;
        });
    }

    auto tracks = load(tracksAt, kTracks);
    if (!tracks) return std::nullopt;
    std::optional<std::uint64_t> videoTrack;
    int videosSeen = 0;
    forEachChild(asBytes(*tracks), [&](std::uint64_t id, Bytes entry) {
        if (id != kTrackEntry || videoTrack) return;
        std::optional<std::uint64_t> number, type;
        forEachChild(entry, [&](std::uint64_t field, Bytes value) {
            if (field == kTrackNumber) number = readUnsigned(value);
            if (field == kTrackType) type = readUnsigned(value);
        });
        // videoOrdinal counts video tracks from 0 in file order, while videoTrack gets the number
        // the file gave the track. With video 1, audio 2 and video 3, ordinal 1 selects track 3.
        if (type == kVideoTrackType && number && videosSeen++ == videoOrdinal) videoTrack = number;
    });
    if (!videoTrack) return std::nullopt;

    auto cues = load(cuesAt, kCues);
    if (!cues) return std::nullopt;
    std::vector<double> times;
    const bool wellFormed = forEachChild(asBytes(*cues), [&](std::uint64_t id, Bytes point) {
        if (id != kCuePoint) return;
        std::optional<std::uint64_t> time;
        bool forVideo = false;
        forEachChild(point, [&](std::uint64_t field, Bytes value) {
            if (field == kCueTime) time = readUnsigned(value);
            if (field == kCueTrackPositions) {
                forEachChild(value, [&](std::uint64_t inner, Bytes track) {
                    if (inner == kCueTrack && readUnsigned(track) == videoTrack) forVideo = true;
                });
            }
        });
        // With the default scale, a cue time of 5000 ticks is 5000 * 1,000,000 / 1e9 = 5 seconds.
        if (time && forVideo) times.push_back(static_cast<double>(*time) * static_cast<double>(scale) / 1e9);
    });
    if (!wellFormed || times.empty()) return std::nullopt;
    std::sort(times.begin(), times.end());
    return times;
}

}  // namespace vidmora::server
