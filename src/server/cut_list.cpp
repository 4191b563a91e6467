#include "server/cut_list.h"

#include <algorithm>
#include <cmath>

namespace vidmora::server {

namespace {
double micro(double seconds) { return std::round(seconds * 1e6) / 1e6; }
// Times are whole microseconds held in doubles: "at least 2 s" must not fail by a rounding.
bool shorterThan(double length, double limit) { return length < limit - 1e-7; }
}  // namespace

CutList cutAtKeyframes(std::vector<double> keyframes, double end) {
    if (!std::isfinite(end)) return {};
    end = micro(end);
    for (double& k : keyframes) k = micro(k);
    std::erase_if(keyframes, [end](double k) { return !std::isfinite(k) || k >= end; });
    std::sort(keyframes.begin(), keyframes.end());
    keyframes.erase(std::unique(keyframes.begin(), keyframes.end()), keyframes.end());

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

CutList soundCuts(const CutList& videoCuts) {
    CutList pieces;
    if (videoCuts.empty()) return pieces;
    const double first = videoCuts.front().start;
    const double end = micro(videoCuts.back().start + videoCuts.back().duration);
    std::size_t in = 0;  // the video cut the piece starts in
    for (double start = first; shorterThan(start, end);) {
        double next = micro(start + kSoundSegmentSeconds);
        if (shorterThan(end - next, kSoundSegmentSeconds / 2)) next = end;
        while (in + 1 < videoCuts.size() && !shorterThan(start, videoCuts[in + 1].start)) ++in;
        pieces.push_back({start, micro(next - start), videoCuts[in].start});
        start = next;
    }
    return pieces;
}

}  // namespace vidmora::server
