/*
 * Estimates the rest of a run and its speed from the progress so far, and words both for display.
 */
#include "converter/time_left.h"

#include <fmt/format.h>

#include <cmath>

namespace vidmora::converter {

std::optional<double> remainingSeconds(double elapsedSeconds, double percent) {
    if (elapsedSeconds < static_cast<double>(kTimeLeftAfter.count()) || !(percent > 0)) return std::nullopt;
    if (percent >= 100) return 0.0;
    // At 25 % after 10 seconds, 10 * 75 / 25 leaves 30.
    return elapsedSeconds * (100 - percent) / percent;
}

double realTimeFactor(double elapsedSeconds, double percent, double sourceSeconds) {
    if (!(elapsedSeconds > 0) || !(percent > 0) || !(sourceSeconds > 0)) return 0;
    return sourceSeconds * percent / 100 / elapsedSeconds;
}

std::string timeLeftText(double seconds) {
    // Negated so that NaN also ends here, before llround.
    if (!(seconds >= 60)) return "less than a minute left";
    const auto minutes = static_cast<long long>(std::llround(seconds / 60));
    if (minutes < 60) return fmt::format("about {} min left", minutes);
    // Rounds to the nearest five minutes: 83 becomes 85, and 118 becomes 120, printed as 2 h.
    const long long rounded = (minutes + 2) / 5 * 5;
    if (rounded % 60 == 0) return fmt::format("about {} h left", rounded / 60);
    return fmt::format("about {} h {} min left", rounded / 60, rounded % 60);
}

std::string realTimeText(double factor) { return fmt::format("{:.1f}× real time", factor); }

}  // namespace vidmora::converter
