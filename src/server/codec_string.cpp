/*
 * Spells a probed stream as the codec string that players expect in a "codecs" parameter, such as
 * avc1.640028. parseHexDump turns a hex dump into the bytes that videoCodecString takes as
 * extradata. For H.264, HEVC and AV1 those bytes are asked first, since they hold the exact
 * profile and level; the names and numbers from the probe serve when they are missing or not
 * understood. VP9 and audio go by the probe alone.
 */
#include "server/codec_string.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <optional>

namespace vidmora::server {

namespace {

using Bytes = std::span<const std::uint8_t>;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Start codes come with two or three zero bytes before the 1.
bool isAnnexB(Bytes data) {
    return (data.size() >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
           (data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
}

// The NAL units of an Annex-B stream, each without its start code.
std::vector<Bytes> nalUnits(Bytes data) {
    std::vector<Bytes> units;
    // npos means that no start code has been met yet; bytes before the first one belong to no
    // unit.
    std::size_t i = 0, begin = std::string_view::npos;
    while (i + 2 < data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (begin != std::string_view::npos) {
                // Zeros before the next start code are its own longer form or padding, never part
                // of the unit. Two start codes in a row leave an empty unit, so callers must check
                // the size before reading the header.
                std::size_t end = i;
                while (end > begin && data[end - 1] == 0) --end;
                units.push_back(data.subspan(begin, end - begin));
            }
            i += 3;
            begin = i;
        } else {
            ++i;
        }
    }
    if (begin != std::string_view::npos && begin < data.size()) units.push_back(data.subspan(begin));
    return units;
}

// Emulation prevention bytes (00 00 03) out, for the first `limit` bytes of the payload.
std::vector<std::uint8_t> rbsp(Bytes nal, std::size_t limit) {
    std::vector<std::uint8_t> out;
    int zeros = 0;
    for (std::size_t i = 0; i < nal.size() && out.size() < limit; ++i) {
        // An encoder puts in the 3 so that the payload never looks like a start code: 00 00 03 01
        // is read back as 00 00 01. The count starts again after it.
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out.push_back(nal[i]);
    }
    return out;
}

// Three bytes as two hex digits each: profile 100, no constraints and level 40 give avc1.640028.
std::string avcString(std::uint8_t profile, std::uint8_t constraints, std::uint8_t level) {
    return fmt::format("avc1.{:02X}{:02X}{:02X}", profile, constraints, level);
}

std::optional<std::string> avcFromExtradata(Bytes data) {
    // A first byte of 1 is the version of an avcC record, which repeats the three bytes from the
    // parameter set. In Annex-B data they follow the header byte of the sequence parameter set,
    // NAL type 7.
    if (data.size() >= 4 && data[0] == 1) return avcString(data[1], data[2], data[3]);
    if (!isAnnexB(data)) return std::nullopt;
    for (Bytes nal : nalUnits(data))
        if (nal.size() >= 4 && (nal[0] & 0x1f) == 7) return avcString(nal[1], nal[2], nal[3]);
    return std::nullopt;
}

// general_profile_space .. general_level_idc: 12 bytes, as in hvcC and in profile_tier_level.
std::string hevcString(Bytes ptl) {
    // The first byte packs two bits of profile space, one of tier and five of profile. As an
    // example, 01 60 00 00 00 B0 00 00 00 00 00 78 becomes hvc1.1.6.L120.B0.
    const int space = ptl[0] >> 6;
    const bool highTier = (ptl[0] & 0x20) != 0;
    const int profile = ptl[0] & 0x1f;
    const std::uint32_t compat = (std::uint32_t{ptl[1]} << 24) | (std::uint32_t{ptl[2]} << 16) |
                                 (std::uint32_t{ptl[3]} << 8) | std::uint32_t{ptl[4]};
    // The codec string wants the compatibility flags in reverse bit order: 60000000 has bits 30
    // and 29 set, which become bits 1 and 2, so 6 is written.
    std::uint32_t reversed = 0;
    for (int bit = 0; bit < 32; ++bit)
        if (compat & (1u << bit)) reversed |= 1u << (31 - bit);
    std::string text = fmt::format("hvc1.{}{}.{:X}.{}{}", space == 0 ? "" : std::string(1, char('A' + space - 1)),
                                   profile, reversed, highTier ? 'H' : 'L', ptl[11]);
    // Bytes 5 to 10 are constraint flags. Zero bytes at their end are left out, but one between
    // others must stay to keep the positions.
    std::size_t last = 6;
    while (last > 0 && ptl[4 + last] == 0) --last;
    for (std::size_t i = 1; i <= last; ++i) text += fmt::format(".{:X}", ptl[4 + i]);
    return text;
}

std::optional<std::string> hevcFromExtradata(Bytes data) {
    // In an hvcC record the version byte comes first and the 12 profile bytes follow directly.
    if (data.size() >= 13 && data[0] == 1) return hevcString(data.subspan(1, 12));
    if (!isAnnexB(data)) return std::nullopt;
    for (Bytes nal : nalUnits(data)) {
        // The type is the six bits after the top one; 33 is the sequence parameter set.
        if (nal.size() < 2 || ((nal[0] >> 1) & 0x3f) != 33) continue;
        // After the two-byte header: the parameter set ids and sub-layer count, then the profile.
        auto payload = rbsp(nal.subspan(2), 13);
        // One leading byte is skipped. The emulation bytes had to go first, since the runs of
        // zeros among the flags attract them and would shift the level.
        if (payload.size() >= 13) return hevcString(Bytes(payload).subspan(1, 12));
    }
    return std::nullopt;
}

int h264ProfileIdc(std::string_view profile) {
    static constexpr std::array<std::pair<std::string_view, int>, 9> known{{
        {"Constrained Baseline", 66},
        {"Baseline", 66},
        {"Main", 77},
        {"Extended", 88},
        {"High", 100},
        {"High 10", 110},
        {"High 4:2:2", 122},
        {"High 4:4:4 Predictive", 244},
        {"High 4:4:4", 244},
    }};
    // Whole names are compared, so "High" does not catch "High 10". An unknown name counts as
    // High.
    for (const auto& [name, idc] : known)
        if (name == profile) return idc;
    return 100;
}

// VP9 carries no level in its bitstream: the lowest whose picture size and sample rate hold it.
int vp9Level(const converter::VideoStream& v) {
    struct Limit {
        int level;
        double picture;
        double rate;
    };
    static constexpr std::array<Limit, 14> limits{{
        {10, 36864, 829440},
        {11, 73728, 2764800},
        {20, 122880, 4608000},
        {21, 245760, 9216000},
        {30, 552960, 20736000},
        {31, 983040, 36864000},
        {40, 2228224, 83558400},
        {41, 2228224, 160432128},
        {50, 8912896, 311951360},
        {51, 8912896, 588251136},
        {52, 8912896, 1176502272},
        {60, 35651584, 1176502272},
        {61, 35651584, 2353004544.},
        {62, 35651584, 4706009088.},
    }};
    // Both limits must hold: 1920x1080 has 2073600 samples, which at 30 frames makes 62208000 a
    // second and level 40, but at 60 frames 124416000 and level 41. Anything beyond the table gets
    // its last level.
    const double picture = double(v.width) * double(v.height);
    const double fps = converter::assumedFrameRate(v).value();
    for (const Limit& l : limits)
        if (picture <= l.picture && picture * fps <= l.rate) return l.level;
    return 62;
}

// Takes just the last digit, so "Profile 2" gives 2.
int trailingNumber(std::string_view text, int otherwise) {
    if (text.empty() || text.back() < '0' || text.back() > '9') return otherwise;
    return text.back() - '0';
}

}  // namespace

std::vector<std::uint8_t> parseHexDump(std::string_view dump) {
    std::vector<std::uint8_t> bytes;
    while (!dump.empty()) {
        std::string_view line = dump.substr(0, dump.find('\n'));
        // The last line may lack its line feed, hence the minimum.
        dump.remove_prefix(std::min(dump.size(), line.size() + 1));
        const std::size_t colon = line.find(": ");
        // Lines without an offset and colon, such as blank ones, carry no data. From "00000000:
        // 0164 0028" come the bytes 01 64 00 28.
        if (colon == std::string_view::npos) continue;
        // Eight groups of four hex digits; the printable copy follows after two spaces.
        std::string_view hex = line.substr(colon + 2, 39);
        // The first digit of a pair waits here, across the spaces between groups. It starts afresh
        // on each line, so an odd digit at a line's end is dropped.
        int high = -1;
        for (char c : hex) {
            const int v = hexValue(c);
            if (v < 0) continue;
            if (high < 0) {
                high = v;
            } else {
                bytes.push_back(static_cast<std::uint8_t>(high * 16 + v));
                high = -1;
            }
        }
    }
    return bytes;
}

int bitDepthOf(std::string_view pixelFormat) {
    if (pixelFormat.find("12") != std::string_view::npos) return 12;
    if (pixelFormat.find("10") != std::string_view::npos) return 10;
    if (pixelFormat.find("16") != std::string_view::npos) return 16;
    return 8;
}

std::string videoCodecString(const converter::VideoStream& v, Bytes extradata) {
    if (v.codec == "h264") {
        if (auto s = avcFromExtradata(extradata)) return *s;
        const int idc = h264ProfileIdc(v.profile);
        // Both baseline profiles share the number 66; this constraint bit tells the constrained
        // one apart.
        const std::uint8_t constraints = v.profile == "Constrained Baseline" ? 0x40 : 0;
        return avcString(static_cast<std::uint8_t>(idc), constraints,
                         static_cast<std::uint8_t>(v.level > 0 ? v.level : 40));
    }
    if (v.codec == "hevc") {
        if (auto s = hevcFromExtradata(extradata)) return *s;
        // Without extradata the flags are the usual ones for Main and Main 10. Level 120 is 4.0,
        // as HEVC counts in thirtieths.
        const int profile = v.profile == "Main 10" ? 2 : 1;
        return fmt::format("hvc1.{}.{}.L{}.B0", profile, profile == 2 ? 4 : 6, v.level > 0 ? v.level : 120);
    }
    if (v.codec == "av1") {
        const int depth = bitDepthOf(v.pixelFormat);
        // The top bit marks an av1C record. Its second byte holds three bits of profile and five
        // of level, the third the tier and bit depth flags: 81 08 0C 00 gives av01.0.08M.08.
        if (extradata.size() >= 4 && (extradata[0] & 0x80)) {
            const int profile = extradata[1] >> 5;
            const int level = extradata[1] & 0x1f;
            const bool high = (extradata[2] & 0x80) != 0;
            const int bits = (extradata[2] & 0x40) ? ((extradata[2] & 0x20) ? 12 : 10) : 8;
            return fmt::format("av01.{}.{:02}{}.{:02}", profile, level, high ? 'H' : 'M', bits);
        }
        const int profile = v.profile == "High" ? 1 : v.profile == "Professional" ? 2 : 0;
        // Zero is a real level in AV1 (2.0), so only a negative one is replaced, by 8 for 4.0.
        return fmt::format("av01.{}.{:02}M.{:02}", profile, v.level >= 0 ? v.level : 8, depth);
    }
    if (v.codec == "vp9") {
        return fmt::format("vp09.{:02}.{:02}.{:02}", trailingNumber(v.profile, 0), v.level > 0 ? v.level : vp9Level(v),
                           bitDepthOf(v.pixelFormat));
    }
    return "";
}

std::string audioCodecString(const converter::AudioStream& a) {
    // The last number is the MPEG-4 audio object type. A profile not named here is taken for
    // AAC-LC, type 2.
    if (a.codec == "aac") {
        if (a.profile == "HE-AAC") return "mp4a.40.5";
        if (a.profile == "HE-AACv2") return "mp4a.40.29";
        if (a.profile == "Main") return "mp4a.40.1";
        if (a.profile == "LTP") return "mp4a.40.4";
        return "mp4a.40.2";
    }
    if (a.codec == "mp3") return "mp4a.40.34";
    if (a.codec == "ac3") return "ac-3";
    if (a.codec == "eac3") return "ec-3";
    if (a.codec == "opus") return "opus";
    if (a.codec == "flac") return "fLaC";
    return "";
}

}  // namespace vidmora::server
