#pragma once
// One segment of a playlist made by one short ffmpeg run: from the cut's key frame to the
// next cut, streams copied or encoded as the plan says, as fragmented MP4 whose fragment
// times continue across segments made independently and whose init section comes out the
// same every time. Any segment can be made alone, so a seek anywhere costs one run.
#include "base/error.h"
#include "converter/probe.h"
#include "server/spare_runs.h"
#include "server/stream_plan.h"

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

struct SegmentSource {
    std::string path;  // absolute
    const converter::SourceInfo& source;
    StreamPlan plan;
    Cut cut;
    bool last = false;  // the file's last segment: made to the end
};

// ffmpeg's arguments (after the program name); the output goes to standard output.
std::vector<std::string> segmentArgs(const SegmentSource& job);

// The same run in a form a process started before the request can take: its arguments hold
// nothing of the segment, whose times come later, in concat scripts (the first on standard
// input, which ffmpeg reads before anything else) and filter scripts at paths beginning with
// `prefix`, written before that. Its times come out counted from the cut's key frame, so
// every fragment time is moved by `shift` afterwards. nullopt where only segmentArgs' form
// works: containers without an index (a search by time there may land off a key frame),
// pictures encoded anew (the encoder's frame grid would start at the read point), copied
// sound (packets before the cut would stay), pictures
// faster than 80 a second (the read point lies on a 10 ms grid, within the first frame),
// paths a concat script cannot hold.
struct LateSegmentRun {
    std::vector<std::string> args;                           // the same for every segment of a plan of a source
    std::string input;                                       // for standard input
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    double shift = 0;                                        // seconds
};
std::optional<LateSegmentRun> lateSegmentRun(const SegmentSource& job, const std::string& prefix);

struct MadeSegment {
    std::string init;   // ftyp + moov
    std::string media;  // moof + mdat ...
};

// Splits ffmpeg's output into the init section and the segment.
Result<MadeSegment> splitSegment(std::string_view mp4);

// Runs ffmpeg (killed by `cancel` or after `limit`) and splits its output. With `spares`, a
// job that has the late form takes that form: an `urgent` one in a spare started ahead, when
// one waits, and a new spare is started for the plan's next request once it is made. Others
// (look-ahead) start their own and leave the spares to requests.
Result<MadeSegment> makeSegment(const std::string& ffmpeg, const SegmentSource& job, std::chrono::milliseconds limit,
                                const std::stop_token& cancel, SpareRuns* spares = nullptr, bool urgent = true);

}  // namespace vidmora::server
