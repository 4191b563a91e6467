#pragma once
// Copied sound at a segment's start: what a search brings along from before the cut.
#include "base/error.h"

#include <string>
#include <string_view>

namespace vidmora::server {

// `media` without the samples of its other tracks (the sound) that begin before `start`
// seconds: a search lands on the picture's key frame, and the sound read with it begins a little
// earlier, which the segment before already holds. Their data leaves the mdat too.
// Fragments it cannot read safely (more than one run, a base data offset) stay as they are.
Result<std::string> dropSoundBefore(std::string_view init, std::string_view media, double start);

}  // namespace vidmora::server
