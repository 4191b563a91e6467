#pragma once
// Fragmented MP4 surgery for segments. ffmpeg ends a copied stream by decode time, so with
// B-frames the next segment's key frame (and a frame or two after it) comes out at the end
// of this one, in a fragment of its own; these are taken out here, keeping the sound that
// shares the fragment.
#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace vidmora::server {

// `media` with every fragment's decode time (tfdt) moved by `seconds`, in each track's own
// timescale, for fragments made on a timeline of their own. `seconds` times each timescale
// should be whole: what is not is rounded. A time that would fall below zero becomes zero.
Result<std::string> shiftFragmentTimes(std::string_view init, std::string_view media, double seconds);

// `media` (moof + mdat pairs) without the video samples of fragments whose first video sample
// is shown at or after `end` seconds, and without a trailing random-access index (mfra),
// whose offsets mean nothing in a segment. `init` is the init section that describes it.
Result<std::string> dropVideoFrom(std::string_view init, std::string_view media, double end);

// `init` with the bit rates ffmpeg measures from a run's own packets (esds, btrt) set to 0,
// "not said": with a stream copied they differ from segment to segment, and the init section
// must come out the same every time.
std::string withoutMeasuredBitrates(std::string init);

// The time `media`'s samples span, in seconds on its own timeline: from the earliest decode
// time of any track's fragments to the latest end. nullopt for media without fragments whose
// samples' durations are said.
struct FragmentSpan {
    double start = 0;
    double end = 0;
};
Result<std::optional<FragmentSpan>> fragmentsSpan(std::string_view init, std::string_view media);

}  // namespace vidmora::server
