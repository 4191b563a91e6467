#pragma once
// Reading the boxes of fragmented MP4, for the surgery on segments (fragment_trim.h,
// sound_trim.h). Every size is checked against its parent.
#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::server::mp4 {

inline std::uint64_t readBE(std::string_view s, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

inline void writeBE32(std::string& s, std::size_t at, std::uint32_t v) {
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
Result<std::vector<Box>> childBoxes(std::string_view data, std::size_t from, std::size_t to);

const Box* find(const std::vector<Box>& boxes, std::string_view type);

// A tfdt's decode time: where its value lies, whether in 64 bits, and the value (signed: the
// sound encoder's priming may lie below zero). nullopt when the box is too short for it.
struct DecodeTime {
    std::size_t at = 0;
    bool wide = false;
    std::int64_t value = 0;
};
std::optional<DecodeTime> decodeTimeOf(std::string_view s, const Box& tfdt);
// Writes `value` over the decode time at `at` of `out`, in its width.
void writeDecodeTime(std::string& out, std::size_t at, bool wide, std::uint64_t value);

struct Track {
    std::uint32_t id = 0;
    std::uint32_t timescale = 0;
    bool video = false;
};

std::vector<Track> tracksOf(std::string_view init);
std::optional<Track> videoTrackOf(std::string_view init);

struct Run {
    std::size_t dataOffsetAt = 0;  // where trun's data_offset lies in the media; 0 for none
    std::int64_t dataOffset = 0;
    std::uint64_t bytes = 0;
    std::optional<std::int64_t> decodeTime;  // its first sample's, in the track's timescale
    std::optional<std::int64_t> firstShown;  // in the track's timescale
    std::optional<std::uint64_t> duration;   // of all its samples; nullopt when not said
};

// What a traf's run says: its data's place and size, and its first sample's presentation time.
Result<Run> runOf(std::string_view s, const Box& traf, std::uint32_t* trackId);

// Calls `visit(traf, its children)` for every traf of every moof of `media`, in order.
template <class Visit>
Result<void> forEachTraf(std::string_view media, Visit&& visit) {
    auto top = childBoxes(media, 0, media.size());
    if (!top) return fail(top.error());
    for (const Box& moof : *top) {
        if (moof.type != "moof") continue;
        auto trafs = childBoxes(media, moof.start + moof.header, moof.start + moof.size);
        if (!trafs) return fail(trafs.error());
        for (const Box& traf : *trafs) {
            if (traf.type != "traf") continue;
            auto parts = childBoxes(media, traf.start + traf.header, traf.start + traf.size);
            if (!parts) return fail(parts.error());
            if (auto visited = visit(traf, *parts); !visited) return visited;
        }
    }
    return ok();
}

}  // namespace vidmora::server::mp4
