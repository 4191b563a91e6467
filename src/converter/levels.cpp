/*
 * Answers what an H.264 level permits from one constant table, and counts the 16x16 blocks of a
 * picture so it can be held against those limits. Both level lookups go through rowOf; for a
 * number outside the table, levelName falls back to its digits and levelLimits returns nothing.
 * The rows hold unscaled values, and levelLimits adjusts only a copy, so calls share no changing
 * state and may come in any order.
 */
#include "converter/levels.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vidmora::converter {

namespace {

struct LevelRow {
    int idc;
    std::string_view name;
    LevelLimits limits;  // before the profile's factor
};
// The inner lists fill LevelLimits by position and all its fields are int, so reordering them
// there would still compile but shift every value. Row order is free, as rows are found by idc.
constexpr std::array<LevelRow, 17> kLevels{{
    {10, "1.0", {99, 1485, 64, 175, 176, 144, 396}},
    {9, "1b", {99, 1485, 128, 350, 176, 144, 396}},
    {11, "1.1", {396, 3000, 192, 500, 352, 288, 900}},
    {12, "1.2", {396, 6000, 384, 1000, 352, 288, 2376}},
    {13, "1.3", {396, 11880, 768, 2000, 352, 288, 2376}},
    {20, "2.0", {396, 11880, 2000, 2000, 352, 288, 2376}},
    {21, "2.1", {792, 19800, 4000, 4000, 576, 352, 4752}},
    {22, "2.2", {1620, 20250, 4000, 4000, 720, 576, 8100}},
    {30, "3.0", {1620, 40500, 10000, 10000, 720, 576, 8100}},
    {31, "3.1", {3600, 108000, 14000, 14000, 1280, 720, 18000}},
    {32, "3.2", {5120, 216000, 20000, 20000, 1280, 1024, 20480}},
    {40, "4.0", {8192, 245760, 20000, 25000, 1920, 1080, 32768}},
    {41, "4.1", {8192, 245760, 50000, 62500, 1920, 1080, 32768}},
    {42, "4.2", {8704, 522240, 50000, 62500, 2048, 1080, 34816}},
    {50, "5.0", {22080, 589824, 135000, 135000, 2560, 1920, 110400}},
    {51, "5.1", {36864, 983040, 240000, 240000, 4096, 2304, 184320}},
    {52, "5.2", {36864, 2073600, 240000, 240000, 4096, 2304, 184320}},
}};

const LevelRow* rowOf(int idc) {
    auto row = std::find_if(kLevels.begin(), kLevels.end(), [&](const LevelRow& r) { return r.idc == idc; });
    return row == kLevels.end() ? nullptr : &*row;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string levelName(int idc) {
    if (const LevelRow* row = rowOf(idc)) return std::string(row->name);
    return std::to_string(idc);
}

std::optional<LevelLimits> levelLimits(int idc, std::string_view profile) {
    const LevelRow* row = rowOf(idc);
    if (!row) return std::nullopt;
    // Bit-rate factor of the profile (cpbBrVclFactor / 1000).
    const std::string p = lower(profile);
    // Level 4.0 with "High": 20000 * 1.25 = 25000 kbit/s. An unlisted profile gets 1.0.
    const double factor = p == "high"                                                      ? 1.25
                          : (p == "high10" || p == "high 10")                              ? 3.0
                          : (p == "high422" || p == "high444" || p.starts_with("high 4:")) ? 4.0
                                                                                           : 1.0;
    LevelLimits l = row->limits;
    l.maxBitrateKbps = static_cast<int>(l.maxBitrateKbps * factor);
    l.maxBufferKbits = static_cast<int>(l.maxBufferKbits * factor);
    return l;
}

// Rounds each side up: 1920x1080 gives 120 * 68 = 8160.
int macroblocks(int width, int height) { return ((width + 15) / 16) * ((height + 15) / 16); }

}  // namespace vidmora::converter
