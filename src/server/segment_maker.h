#pragma once
// One segment of a playlist made by one short ffmpeg run (segment_args.h), in a spare started
// ahead when it can be. Any segment can be made alone, so a seek anywhere costs one run.
#include "base/error.h"
#include "server/segment_args.h"
#include "server/spare_runs.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vidmora::server {

inline constexpr std::chrono::milliseconds kSegmentTimeLimit{20'000};
// Segments are made while people watch: the run gets what the server leaves over.
inline constexpr int kSegmentNiceness = 10;
// What is kept of a run's complaints: its last lines say what went wrong.
inline constexpr std::size_t kSegmentStderrTail = std::size_t{16} * 1024;

struct MadeSegment {
    std::string init;   // ftyp + moov
    std::string media;  // moof + mdat ...
};

// Splits ffmpeg's output into the init section and the segment.
Result<MadeSegment> splitSegment(std::string_view mp4);

// Runs ffmpeg (killed by `cancel` or after `limit`) and splits its output. With `spares`, a
// job that has the late form takes that form: an `urgent` one (a seek) in a spare started
// ahead, when one waits, and new spares are started for the plan's next seek once it is
// made. Others (look-ahead, and the player's requests that look-ahead saw coming) start
// their own and leave the spares to seeks.
Result<MadeSegment> makeSegment(const std::string& ffmpeg, const SegmentSource& job, std::chrono::milliseconds limit,
                                const std::stop_token& cancel, SpareRuns* spares = nullptr, bool urgent = true);

}  // namespace vidmora::server
