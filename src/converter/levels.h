#pragma once
// H.264 levels (ITU-T H.264 Table A-1): what a decoder of a given level promises to handle.
// The adaptation keeps encodes within the target's level; the fast path checks that a source
// stays within the level it is labelled with.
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

// "4.0", "3.1", "1b".
std::string levelName(int idc);

// The limits of a level, scaled for the profile's bit-rate factor (profile named as the
// encoders' -profile:v takes it, "high", "main", or as ffprobe reports it, "High", "Main").
std::optional<LevelLimits> levelLimits(int idc, std::string_view profile);

// Macroblocks of a picture (16x16, partial ones counted whole).
int macroblocks(int width, int height);

}  // namespace vidmora::converter
