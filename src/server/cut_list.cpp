#include "server/cut_list.h"

#include <algorithm>
#include <cmath>

namespace vidmora::server {

namespace {
double micro(double seconds) { return std::round(seconds * 1e6) / 1e6; }
// Times are whole microseconds held in doubles: "at least 2 s" must not fail by a rounding.
bool shorterThan(double length, double limit) { return length < limit - 1e-7; }

// In order, once each, in whole microseconds, none at or after `end` (already whole).
std::vector<double> sortedBefore(std::vector<double> keyframes, double end) {
    for (double& k : keyframes) k = micro(k);
    std::erase_if(keyframes, [end](double k) { return !std::isfinite(k) || k >= end; });
    std::sort(keyframes.begin(), keyframes.end());
    keyframes.erase(std::unique(keyframes.begin(), keyframes.end()), keyframes.end());
    return keyframes;
}
}  // namespace

CutList cutAtKeyframes(std::vector<double> unsorted, double end) {
    if (!std::isfinite(end)) return {};
    end = micro(end);
    const std::vector<double> keyframes = sortedBefore(std::move(unsorted), end);

    CutList cuts;
    if (keyframes.empty()) return cuts;
    std::size_t at = 0;
    while (true) {
        const double start = keyframes[at];
        std::size_t best = 0;  // none
        for (std::size_t next = at + 1; next < keyframes.size(); ++next) {
            const double length = keyframes[next] - start;
            if (shorterThan(length, kShortestSegmentSeconds)) continue;
            // A cut this close to the end would leave a short last segment.
            if (shorterThan(end - keyframes[next], kShortestSegmentSeconds)) break;
            if (best == 0 ||
                std::abs(length - kTargetSegmentSeconds) < std::abs(keyframes[best] - start - kTargetSegmentSeconds))
                best = next;
            if (length >= kTargetSegmentSeconds) break;
        }
        // The end is a candidate too: better one segment a little long than a short one.
        const auto off = [&](double cut) { return std::abs(cut - start - kTargetSegmentSeconds); };
        if (best == 0 || off(end) <= off(keyframes[best])) {
            cuts.push_back({start, micro(end - start)});
            return cuts;
        }
        cuts.push_back({start, micro(keyframes[best] - start)});
        at = best;
    }
}

CutList soundCuts(const CutList& videoCuts, std::vector<double> unsorted) {
    CutList pieces;
    if (videoCuts.empty()) return pieces;
    const double first = videoCuts.front().start;
    const double end = micro(videoCuts.back().start + videoCuts.back().duration);
    unsorted.push_back(first);
    std::vector<double> keyframes = sortedBefore(std::move(unsorted), end);
    std::erase_if(keyframes, [first](double k) { return k < first; });
    std::size_t from = 0;  // the key frame the piece reads from
    for (double start = first; shorterThan(start, end);) {
        double next = micro(start + kSoundSegmentSeconds);
        if (shorterThan(end - next, kSoundSegmentSeconds / 2)) next = end;
        while (from + 1 < keyframes.size() && !shorterThan(start - kSoundPreroll, keyframes[from + 1])) ++from;
        pieces.push_back({start, micro(next - start), keyframes[from]});
        start = next;
    }
    return pieces;
}

}  // namespace vidmora::server
