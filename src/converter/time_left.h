#pragma once
// How long a running conversion still needs, worked out from its progress, and the words a
// person would use for it.
#include <chrono>
#include <optional>
#include <string>

namespace vidmora::converter {

// The first seconds of a run (probing, encoder start-up) say little about its pace, so no
// estimate is given before this.
inline constexpr std::chrono::seconds kTimeLeftAfter{5};

// The time left after `elapsedSeconds` of a run that has reached `percent` (ffmpeg's position
// against the source's duration): the rest of the source at the pace so far, which is
// ffmpeg's own speed (position / elapsed). None before kTimeLeftAfter or before any progress.
std::optional<double> remainingSeconds(double elapsedSeconds, double percent);

// ffmpeg's speed, seconds of source per second of the run; 0 when not yet known.
double realTimeFactor(double elapsedSeconds, double percent, double sourceSeconds);

// "less than a minute left", "about 4 min left", "about 1 h 20 min left" (above an hour,
// to five minutes).
std::string timeLeftText(double seconds);

// "2.3× real time".
std::string realTimeText(double factor);

}  // namespace vidmora::converter
