#pragma once
// The sound of a segment cut to its own span.
#include "base/error.h"

#include <string>
#include <string_view>

namespace vidmora::server {

// `media` without the samples of its other tracks (the sound) that begin before `from` or at or
// after `to` seconds, their data gone from the mdat too. Copied sound comes with what a search
// lands on before the cut, which the segment before already holds; encoded sound is made from
// a little before the cut to a little past its end and keeps only its part of that.
// Fragments it cannot read safely (more than one run, a base data offset) stay as they are.
Result<std::string> keepSoundWithin(std::string_view init, std::string_view media, double from, double to);

}  // namespace vidmora::server
