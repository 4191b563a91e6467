/*
 * Computes when the key frames of one MP4 video track are shown, in ascending seconds, from the
 * tables in moov alone. The box walkers locate boxes through the read callback, bodyOf loads a
 * table whole, and Fields decodes it. Sample durations (stts) give decode times, ctts shifts them
 * to presentation times, stss names the sync samples, and the edit list moves the result onto the
 * movie's timeline. Files whose tables are missing, fragmented or too complex give nullopt.
 */
#include "server/container_index.h"

#include <algorithm>
#include <span>
#include <string_view>

namespace vidmora::server {

namespace {

// Boxes looked at among the children of one box, and samples in one track (eighteen hours
// at 60 frames a second).
constexpr int kChildLimit = 4096;
constexpr std::uint64_t kSampleLimit = 4'000'000;

// Offsets count from the start of the file, not of the parent; the body is the half-open range
// from bodyStart to end.
struct Box {
    std::string type;
    std::uint64_t bodyStart = 0;
    std::uint64_t end = 0;
};

// Without the unsigned cast, a byte such as 0xFF could be sign-extended and set all the higher
// bits. The result holds 8 bytes; of longer input the last 8 remain.
std::uint64_t bigEndian(std::string_view bytes) {
    std::uint64_t v = 0;
    for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

// The boxes from `start` to `end`, each inside it.
std::vector<Box> childrenOf(const ReadAt& read, std::uint64_t start, std::uint64_t end) {
    std::vector<Box> boxes;
    std::uint64_t at = start;
    // Testing at < end first keeps the unsigned subtraction from wrapping.
    while (at < end && end - at >= 8 && boxes.size() < kChildLimit) {
        // Sixteen bytes cover both header forms in one read. A small last box may yield fewer,
        // which is fine as long as the 8 bytes of the short form are there.
        const std::string head = read(at, 16);
        if (head.size() < 8) break;
        std::uint64_t size = bigEndian(std::string_view(head).substr(0, 4));
        std::uint64_t headerLength = 8;
        // A size of 1 means that the real length is in the 8 bytes after the type; a size of 0
        // means that the box runs to the end of its parent.
        if (size == 1) {
            if (head.size() < 16) break;
            size = bigEndian(std::string_view(head).substr(8, 8));
            headerLength = 16;
        } else if (size == 0) {
            size = end - at;
        }
        // A size below the header length could stall the walk or move it into the header. The
        // upper bound is tested by subtraction because at + size could overflow. A bad box ends
        // the walk, but the boxes before it are kept.
        if (size < headerLength || size > end - at) break;
        boxes.push_back({head.substr(4, 4), at + headerLength, at + size});
        at += size;
    }
    return boxes;
}

// Takes the first child of that type. The children are read again on each call, since nothing is
// cached.
std::optional<Box> childOf(const ReadAt& read, const Box& parent, std::string_view type) {
    for (Box& b : childrenOf(read, parent.bodyStart, parent.end))
        if (b.type == type) return b;
    return std::nullopt;
}

// Goes down one level for each type, so {"mdia", "mdhd"} finds the mdhd inside the first mdia; one
// missing level fails the whole path.
std::optional<Box> pathOf(const ReadAt& read, Box box, std::initializer_list<std::string_view> types) {
    for (std::string_view type : types) {
        auto next = childOf(read, box, type);
        if (!next) return std::nullopt;
        box = *next;
    }
    return box;
}

// The length comes from the file, so it is checked against the limit before anything of that size
// is read. A short read counts as failure, as a cut table would give wrong times.
std::optional<std::string> bodyOf(const ReadAt& read, const Box& box) {
    const std::uint64_t length = box.end - box.bodyStart;
    if (length > kIndexPartLimit) return std::nullopt;
    std::string body = read(box.bodyStart, static_cast<std::size_t>(length));
    if (body.size() != length) return std::nullopt;
    return body;
}

// A full box's body: version, flags, then fields read in order; reads past the end fail.
class Fields {
public:
    // Keeps a view, so the body must outlive this object. A body under 4 bytes leaves ok() false
    // and version() 0.
    explicit Fields(std::string_view body) : rest_(body) {
        if (rest_.size() >= 4) {
            version_ = static_cast<unsigned char>(rest_[0]);
            rest_.remove_prefix(4);
            ok_ = true;
        }
    }
    int version() const { return version_; }
    bool ok() const { return ok_; }
    // Failure sticks: after one short read every later take gives 0, so callers may read several
    // fields and test ok() once. Values are meaningful up to 8 bytes; a larger take serves to
    // skip.
    std::uint64_t take(std::size_t bytes) {
        if (!ok_ || rest_.size() < bytes) {
            ok_ = false;
            return 0;
        }
        const std::uint64_t v = bigEndian(rest_.substr(0, bytes));
        rest_.remove_prefix(bytes);
        return v;
    }
    std::size_t left() const { return rest_.size(); }

private:
    std::string_view rest_;
    int version_ = 0;
    bool ok_ = false;
};

// mvhd and mdhd: the timescale after the creation and modification times.
std::optional<std::uint64_t> timescaleOf(const std::string& body) {
    Fields f(body);
    // Version 1 stores the two times in 8 bytes each, version 0 in 4 each.
    f.take(f.version() == 1 ? 16 : 8);
    const std::uint64_t scale = f.take(4);
    // Zero is refused because the scale is later used as a divisor.
    if (!f.ok() || scale == 0) return std::nullopt;
    return scale;
}

struct Run {
    std::uint64_t count;
    std::int64_t value;
};

// stts and ctts: a count, then (count, value) pairs.
std::optional<std::vector<Run>> runsOf(const std::string& body, bool signedValues) {
    Fields f(body);
    const std::uint64_t entries = f.take(4);
    // Bounds the count by the bytes really present before reserve trusts it: with 40 bytes left,
    // at most 5 entries pass. Dividing avoids the overflow that entries * 8 could bring.
    if (!f.ok() || entries > f.left() / 8) return std::nullopt;
    std::vector<Run> runs;
    runs.reserve(entries);
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t count = f.take(4);
        const auto raw = static_cast<std::uint32_t>(f.take(4));
        // The signed reading turns 0xFFFFFC00 into -1024, as composition offsets may be negative;
        // durations keep the full unsigned range.
        runs.push_back({count, signedValues ? std::int64_t{static_cast<std::int32_t>(raw)} : std::int64_t{raw}});
    }
    return runs;
}

// The two fields are in different timescales, so each must be divided by its own before they are
// combined.
struct Edit {
    std::int64_t emptyTicks = 0;  // movie timescale: the time before the media begins
    std::int64_t mediaStart = 0;  // media timescale: where in the media the timeline begins
};

// One plain edit, after any empty ones; anything else (several pieces, another speed) is
// left to the scan.
std::optional<Edit> editOf(const std::string& body) {
    Fields f(body);
    const std::uint64_t entries = f.take(4);
    // Duration, media time and rate take 8 + 8 + 4 bytes in version 1 and 4 + 4 + 4 otherwise.
    const std::size_t entrySize = f.version() == 1 ? 20 : 12;
    if (!f.ok() || entries > f.left() / entrySize) return std::nullopt;
    Edit edit;
    bool found = false;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t duration = f.take(f.version() == 1 ? 8 : 4);
        const std::uint64_t rawTime = f.take(f.version() == 1 ? 8 : 4);
        const std::int64_t mediaTime =
            f.version() == 1 ? static_cast<std::int64_t>(rawTime) : std::int64_t{static_cast<std::int32_t>(rawTime)};
        const std::uint64_t rate = f.take(4);
        // A media time of -1 marks an empty edit, which delays the start. It counts only before
        // the real edit; one that follows it is refused.
        if (mediaTime == -1) {
            if (found || duration > (std::uint64_t{1} << 40)) return std::nullopt;
            edit.emptyTicks += static_cast<std::int64_t>(duration);
            continue;
        }
        // The rate is 16.16 fixed point, so 0x10000 is normal speed.
        if (found || mediaTime < 0 || rate != 0x10000) return std::nullopt;
        edit.mediaStart = mediaTime;
        found = true;
    }
    // A list of empty edits alone is refused, while a list with no entries means no shift.
    if (!found && entries > 0) return std::nullopt;
    return edit;
}

}  // namespace

// trackOrdinal counts trak boxes of every kind from 0 in file order, so sound tracks use up
// numbers too; the chosen one must still be video.
std::optional<std::vector<double>> mp4SyncSampleTimes(const ReadAt& read, std::uint64_t size, int trackOrdinal) {
    std::optional<Box> moov;
    for (Box& b : childrenOf(read, 0, size))
        if (b.type == "moov") moov = b;
    if (!moov || trackOrdinal < 0) return std::nullopt;
    const std::vector<Box> parts = childrenOf(read, moov->bodyStart, moov->end);
    std::optional<Box> mvhd, trak;
    int traks = 0;
    for (const Box& b : parts) {
        // Fragments carry the samples: the tables in moov are empty or only a beginning.
        if (b.type == "mvex") return std::nullopt;
        if (b.type == "mvhd") mvhd = b;
        if (b.type == "trak" && traks++ == trackOrdinal) trak = b;
    }
    if (!mvhd || !trak) return std::nullopt;

    auto mvhdBody = bodyOf(read, *mvhd);
    auto mdhd = pathOf(read, *trak, {"mdia", "mdhd"});
    auto hdlr = pathOf(read, *trak, {"mdia", "hdlr"});
    auto stbl = pathOf(read, *trak, {"mdia", "minf", "stbl"});
    if (!mvhdBody || !mdhd || !hdlr || !stbl) return std::nullopt;
    auto mdhdBody = bodyOf(read, *mdhd);
    auto hdlrBody = bodyOf(read, *hdlr);
    // The handler type follows 4 bytes of version and flags and 4 more bytes, hence offset 8.
    if (!mdhdBody || !hdlrBody || hdlrBody->size() < 12 || hdlrBody->substr(8, 4) != "vide") return std::nullopt;
    auto movieScale = timescaleOf(*mvhdBody);
    auto mediaScale = timescaleOf(*mdhdBody);
    if (!movieScale || !mediaScale) return std::nullopt;

    // The edit list is optional, and without one both shifts stay 0. One that is present but
    // cannot be read or reduced to a single shift fails the call, as the times would be off.
    Edit edit;
    if (auto elst = pathOf(read, *trak, {"edts", "elst"})) {
        auto body = bodyOf(read, *elst);
        if (!body) return std::nullopt;
        auto parsed = editOf(*body);
        if (!parsed) return std::nullopt;
        edit = *parsed;
    }

    std::optional<std::string> sttsBody, cttsBody, stssBody;
    for (const Box& b : childrenOf(read, stbl->bodyStart, stbl->end)) {
        if (b.type == "stts") sttsBody = bodyOf(read, b);
        if (b.type == "ctts") cttsBody = bodyOf(read, b);
        if (b.type == "stss") stssBody = bodyOf(read, b);
    }
    if (!sttsBody) return std::nullopt;
    auto decodeRuns = runsOf(*sttsBody, false);
    if (!decodeRuns) return std::nullopt;
    std::vector<Run> offsetRuns;
    if (cttsBody) {
        auto runs = runsOf(*cttsBody, true);
        if (!runs) return std::nullopt;
        offsetRuns = std::move(*runs);
    }
    // Checking inside the loop stops the sum long before it can overflow, and also bounds the sync
    // list that is filled below when there is no stss.
    std::uint64_t samples = 0;
    for (const Run& r : *decodeRuns) {
        samples += r.count;
        if (samples > kSampleLimit) return std::nullopt;
    }
    if (samples == 0) return std::nullopt;

    std::vector<std::uint64_t> sync;  // 1-based sample numbers
    if (stssBody) {
        Fields f(*stssBody);
        const std::uint64_t entries = f.take(4);
        if (!f.ok() || entries == 0 || entries > f.left() / 4) return std::nullopt;
        sync.reserve(entries);
        // Numbers outside the track are dropped. Sorting and removing duplicates matter because
        // the walk below moves forward only.
        for (std::uint64_t i = 0; i < entries; ++i)
            if (const std::uint64_t n = f.take(4); n >= 1 && n <= samples) sync.push_back(n);
        std::sort(sync.begin(), sync.end());
        sync.erase(std::unique(sync.begin(), sync.end()), sync.end());
    } else {
        // In this format a track without an stss table has sync samples throughout.
        sync.resize(samples);
        for (std::uint64_t i = 0; i < samples; ++i) sync[i] = i + 1;
    }
    if (sync.empty()) return std::nullopt;

    // Empty edits push times later, a media start pulls them earlier: 500 ticks at 1000 per second
    // and a start of 1024 at 12800 give 0.5 - 0.08 = 0.42 seconds.
    const double offset = static_cast<double>(edit.emptyTicks) / static_cast<double>(*movieScale) -
                          static_cast<double>(edit.mediaStart) / static_cast<double>(*mediaScale);
    std::vector<double> times;
    times.reserve(sync.size());
    // Both tables are runs: walk them alongside the sorted sample numbers.
    std::size_t decodeRun = 0, offsetRun = 0;
    std::uint64_t decodeFirst = 1, offsetFirst = 1;  // first sample of the current run
    std::int64_t decodeTime = 0;                     // of decodeFirst
    for (const std::uint64_t n : sync) {
        // With runs of 3 samples lasting 100 and 2 lasting 50, sample 5 passes the first run
        // (decodeTime 300, decodeFirst 4) and lands at 300 + 1 * 50 = 350. The positions carry
        // over to the next sample, so the tables are walked once in all.
        while (decodeRun < decodeRuns->size() && n >= decodeFirst + (*decodeRuns)[decodeRun].count) {
            decodeTime += static_cast<std::int64_t>((*decodeRuns)[decodeRun].count) * (*decodeRuns)[decodeRun].value;
            decodeFirst += (*decodeRuns)[decodeRun].count;
            ++decodeRun;
        }
        if (decodeRun == decodeRuns->size()) break;
        std::int64_t composition =
            decodeTime + static_cast<std::int64_t>(n - decodeFirst) * (*decodeRuns)[decodeRun].value;
        while (offsetRun < offsetRuns.size() && n >= offsetFirst + offsetRuns[offsetRun].count) {
            offsetFirst += offsetRuns[offsetRun].count;
            ++offsetRun;
        }
        // Samples beyond the end of the ctts runs, or all of them without ctts, keep their decode
        // time.
        if (offsetRun < offsetRuns.size()) composition += offsetRuns[offsetRun].value;
        times.push_back(static_cast<double>(composition) / static_cast<double>(*mediaScale) + offset);
    }
    if (times.empty()) return std::nullopt;
    // Composition offsets can reorder samples, so ascending sample numbers do not ensure ascending
    // times.
    std::sort(times.begin(), times.end());
    return times;
}

}  // namespace vidmora::server
