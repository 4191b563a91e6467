#pragma once
// Where a file is cut into segments: at its own key frames, near a target length.
#include "server/stream_plan.h"

#include <vector>

namespace vidmora::server {

inline constexpr double kTargetSegmentSeconds = 6;
inline constexpr double kShortestSegmentSeconds = 2;

// Cuts at the key frames (seconds on the source's timeline, any order) nearest to every
// target length, no segment under the shortest length unless the whole file is. The end
// competes with the key frames, so a last segment runs a little long rather than a cut
// leaving one far from the target. The first
// starts at the first key frame, the last ends at `end`. Times are whole microseconds, so
// the durations add up to exactly end minus the first key frame. Key frames at or after
// `end` are ignored; none before it gives an empty list.
CutList cutAtKeyframes(std::vector<double> keyframes, double end);

// Sound encoded on its own is cut on an even grid over the same span as `videoCuts`, in
// pieces much shorter than a video segment: a sample can start a piece anywhere, and a seek
// then waits only for the little sound the player needs first. A last piece under half the
// length joins the one before. Each piece reads from the last of `keyframes` at least
// kSoundPreroll before its start (else from the first cut): a search lands on a key frame,
// the nearest one spares decoding sound that is thrown away, and the encoder's lead (four AAC
// frames at most, half a second at 8 kHz, segment_args.h) and a decoder's first frames after a
// search (AAC's overlap, Opus's pre-roll) fall before the piece.
inline constexpr double kSoundSegmentSeconds = 1;
inline constexpr double kSoundPreroll = 0.7;
CutList soundCuts(const CutList& videoCuts, std::vector<double> keyframes);

}  // namespace vidmora::server
