#pragma once
// What one source needs, on top of the preset, to become a sound MP4 for the device. The
// target says what the output must be (H.264 High at a level, 4:2:0, AAC stereo); sources
// differ in ways the bare preset does not handle, and each rule here says why it applies:
//
//   streams     the film, not cover art; the source's default audio track, else the first
//   geometry    even width and height; at most what the level allows per frame (1920x1080
//               at 4.0), display aspect kept; rotation already applied by ffmpeg
//   frame rate  at most what the level allows per second (1080p at 30, 720p keeps 60)
//   bit rate    VBV at the level's limits, so the stream truly fits the level it is labelled
//   interlace   deinterlace frames flagged interlaced
//   HDR         PQ/HLG tone-mapped to SDR BT.709 (BT.2020 SDR converted), tagged BT.709
//   subtitles   the first text subtitle stream becomes WebVTT; pictures cannot
//   fast path   a video that already is what the target asks for is copied, not encoded
//               (fit.h), and with it audio that already is AAC-LC 48 kHz stereo
//
// A pure function of the probe and the target: no ffmpeg is run here. Which groups of the
// preset's are used, and in what order, is conversionArgs' (conversion.h).
#include "base/error.h"
#include "converter/probe.h"
#include "converter/target.h"

#include <optional>
#include <string>
#include <vector>

namespace vidmora::converter {

struct Adaptation {
    std::vector<std::string> maps;           // "-map", "0:N" pairs
    std::vector<std::string> videoFilters;   // the source's part of the -vf chain, in order
    std::vector<std::string> outputArgs;     // colour tags, after the preset's VideoArgs
    std::vector<std::string> rateLimits;     // the level's buffer model ("-maxrate", "-bufsize"), after outputArgs
    std::optional<SubtitleStream> subtitle;  // the stream that becomes WebVTT
    std::vector<std::string> notes;          // what was adapted and why, one log line each
    bool hasVideo = false;                   // a video stream is mapped
    int videoIndex = -1;                     // the source's index of that stream
    bool copyVideo = false;                  // "-c:v copy" instead of the preset's InputArgs and VideoArgs; no filters
    bool copyAudio = false;                  // "-c:a copy" instead of the preset's AudioArgs
};

// Never: every stream is encoded, as `vidmora-convert --reencode` asks.
enum class StreamCopy { Allowed, Never };

// limits are the target's (limitsOf), computed once per run; without them nothing is capped
// and nothing is copied. Fails only when the source has neither a video nor an audio stream.
Result<Adaptation> adaptSource(const SourceInfo& source, const Target& target, const std::optional<LevelLimits>& limits,
                               StreamCopy copy = StreamCopy::Allowed);

// The filter chain that turns an HDR (PQ/HLG) or BT.2020 picture into SDR BT.709 4:2:0, as
// conversions apply it; "" for a picture that needs none. Anything else that shows a frame of
// the source (a poster) uses it too, so stills and conversions look alike.
std::string sdrColourFilter(const VideoStream& video);

}  // namespace vidmora::converter
