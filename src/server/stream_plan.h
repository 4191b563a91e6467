#pragma once
// What a stream of a video becomes on its way to a browser that cannot play the file as it is:
// which video and audio stream, each copied as it is or encoded anew, and where the file is
// cut into segments. The plan travels in playlist and segment URLs as a short token, so a
// segment can be made from its request alone.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::server {

struct StreamPlan {
    int video = -1;  // ffprobe's stream index; -1 for none
    bool copyVideo = true;
    int audio = -1;  // -1 for none
    bool copyAudio = true;
    friend bool operator==(const StreamPlan&, const StreamPlan&) = default;
};

// "v0c.a1t": video stream 0 copied, audio stream 1 encoded; "a-" for no audio. Stable: it is
// part of cache keys and of URLs a player may hold on to.
std::string planToken(const StreamPlan& plan);
// nullopt for anything planToken would not write.
std::optional<StreamPlan> parsePlanToken(std::string_view token);

// One segment: from a key frame to the next cut, in seconds on the source's own timeline (the
// times ffprobe reports, so a TS that starts at 1.4 s has its first cut at 1.4).
struct Cut {
    double start = 0;
    double duration = 0;
    // Where a run starts reading: a key frame at or before `start`. Only sound pieces, which
    // are not cut at key frames, set it; NaN means `start` itself.
    double keyframe = std::numeric_limits<double>::quiet_NaN();
};
inline double readFrom(const Cut& cut) { return std::isnan(cut.keyframe) ? cut.start : cut.keyframe; }
using CutList = std::vector<Cut>;

}  // namespace vidmora::server
