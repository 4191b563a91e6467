#pragma once
// One segment of a playlist made by one short ffmpeg run: from the cut's key frame to the
// next cut, streams copied or encoded as the plan says, as fragmented MP4 whose fragment
// times continue across segments made independently and whose init section comes out the
// same every time. Any segment can be made alone, so a seek anywhere costs one run.
#include "base/error.h"
#include "converter/probe.h"
#include "server/stream_plan.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::server {

inline constexpr std::chrono::milliseconds kSegmentTimeLimit{20'000};
// Segments are made while people watch: the run gets what the server leaves over.
inline constexpr int kSegmentNiceness = 10;

struct SegmentSource {
    std::string path;  // absolute
    const converter::SourceInfo& source;
    StreamPlan plan;
    Cut cut;
    bool last = false;  // the file's last segment: made to the end
};

// ffmpeg's arguments (after the program name); the output goes to standard output.
std::vector<std::string> segmentArgs(const SegmentSource& job);

struct MadeSegment {
    std::string init;   // ftyp + moov
    std::string media;  // moof + mdat ...
};

// Splits ffmpeg's output into the init section and the segment.
Result<MadeSegment> splitSegment(std::string_view mp4);

// Runs ffmpeg (killed by `cancel` or after `limit`) and splits its output.
Result<MadeSegment> makeSegment(const std::string& ffmpeg, const SegmentSource& job, std::chrono::milliseconds limit,
                                const std::stop_token& cancel);

}  // namespace vidmora::server
