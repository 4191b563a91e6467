#pragma once
// The ffmpeg arguments that make one segment of a playlist: from the cut's key frame to the
// next cut, streams copied or encoded as the plan says, as fragmented MP4 whose fragment
// times continue across segments made independently and whose init section comes out the
// same every time. Two forms: all in the arguments, or the times given after start.
#include "converter/probe.h"
#include "server/stream_plan.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vidmora::server {

struct SegmentSource {
    std::string path;  // absolute
    const converter::SourceInfo& source;
    StreamPlan plan;
    Cut cut;
    bool last = false;  // the file's last segment: made to the end
    // Encoded sound is filled with silence where the file's sound begins late or ends early.
    // Only segmentArgs' form does it, for the pieces the file's sound begins or ends in.
    bool padSound = false;
};

// ffmpeg's arguments (after the program name); the output goes to standard output.
std::vector<std::string> segmentArgs(const SegmentSource& job);

// The same run in a form a process started before the request can take: its arguments hold
// nothing of the segment, whose times come later, in concat scripts (the first on standard
// input, which ffmpeg reads before anything else) and filter scripts at paths beginning with
// `prefix`, written before that. Its times come out counted from the cut's key frame, so
// every fragment time is moved by `shift` afterwards. nullopt where only segmentArgs' form
// works: containers without an index (a search by time there may land off a key frame),
// pictures encoded anew (the encoder's frame grid would start at the read point), pictures
// faster than 80 a second (the read point lies on a 10 ms grid, within the first frame),
// encoded sound at a rate that grid does not hold in whole samples, paths a concat script
// cannot hold, padded sound.
struct LateSegmentRun {
    std::vector<std::string> args;                           // the same for every segment of a plan of a source
    std::string input;                                       // for standard input
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    double shift = 0;                                        // seconds
};
std::optional<LateSegmentRun> lateSegmentRun(const SegmentSource& job, const std::string& prefix);

// The sound a segment keeps of what its run made; nullopt: all of it. Copied sound loses what
// the search brought along from before the cut. Encoded sound alone is encoded from three AAC
// frames before its cut to two past its end, its frames on one grid for all pieces, and keeps
// from one frame before the frame its cut lies in (where a player that starts with this piece
// decodes from) to the end: the frames a player joins to the pieces before and after are then
// the encoder's steady long windows over the file's own sound, not its priming, the short
// windows of an attack where its input begins, or its padding. (The file's first piece has
// nothing before it, and keeps its start.)
struct SoundSpan {
    double from = 0;  // seconds; samples beginning before leave
    double to = 0;    // samples beginning at or after leave
};
std::optional<SoundSpan> keptSound(const SegmentSource& job);

// Silence in place of a piece of sound alone where the file has no sound (it ended before the
// picture, or begins after it): with the plan's own init section, so players play on. Its
// times come out late, as a late run's do, and `shift` takes that off.
struct SilenceRun {
    std::vector<std::string> args;
    double shift = 0;
};
SilenceRun silenceRun(const SegmentSource& job);

}  // namespace vidmora::server
