#pragma once
// H.264 levels (ITU-T H.264 Table A-1): what a decoder of a given level promises to handle.
// The adaptation keeps encodes within the preset's level; the fast path checks that a source
// stays within the level it is labelled with.
#include "converter/preset.h"

#include <optional>
#include <string>
#include <string_view>

namespace vidmora::converter {

struct LevelLimits {
    int maxFrameMacroblocks;
    int maxMacroblocksPerSecond;
    int maxBitrateKbps;
    int maxBufferKbits;
    int boxLong;   // the largest picture that fits, long side
    int boxShort;  //   and short side
    int maxDpbMacroblocks;
};

// level_idc as ffprobe reports it (40 for 4.0, 9 for 1b), from a level's name as encoders
// take it: "4", "4.0", "40", "1b".
std::optional<int> levelIdcOf(std::string_view name);

// "4.0", "3.1", "1b".
std::string levelName(int idc);

// The limits of a level, scaled for the profile's bit-rate factor (profile named as the
// encoders' -profile:v takes it, "high", "main", or as ffprobe reports it, "High", "Main").
std::optional<LevelLimits> levelLimits(int idc, std::string_view profile);

// The limits of the "-level" in the preset's VideoArgs for its "-profile:v"; none when the
// preset names no level this table knows.
std::optional<LevelLimits> levelLimitsOf(const Preset& preset);

// The "-level" of the preset's VideoArgs as a level_idc.
std::optional<int> levelIdcOf(const Preset& preset);

// Macroblocks of a picture (16x16, partial ones counted whole).
int macroblocks(int width, int height);

}  // namespace vidmora::converter
