#pragma once
// What the fast path checks in the file itself, beyond the probe, so that a copy plays as the
// source does. The probe describes a stream by its first parameter set; a broadcast recording
// that switches from 720p to 1080p keeps that first one in the MP4's track while its frames
// change size, and players show garbage or stop. So key frames are decoded at a few places
// spread over the file and compared with what the probe said.
#include "base/error.h"
#include "converter/probe.h"

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::converter {

struct SampledFrame {
    int width = 0;
    int height = 0;
    std::string pixelFormat;
    friend bool operator==(const SampledFrame&, const SampledFrame&) = default;
};

// How many places are looked at and how much is read at each: long enough to hold a key frame
// of a broadcast or camera stream (they come every 0.5 to 2 s).
inline constexpr int kSamplePlaces = 8;
inline constexpr double kSampleSeconds = 2;

// ffprobe's arguments: the key frames of stream `streamIndex` within kSamplePlaces windows
// spread evenly from `start` over `duration` seconds (the first window only when the duration
// is unknown), decoded and listed as "width,height,pix_fmt".
std::vector<std::string> frameSampleArgs(const std::string& path, int streamIndex, double start,
                                         std::optional<double> duration);

// The frames of that listing; lines that are not a frame are skipped.
std::vector<SampledFrame> parseSampledFrames(std::string_view csv);

// How the sampled frames differ from the stream's first picture ("the picture size changes
// within the file (320x180, then 640x360)"), or "" when none does.
std::string pictureChange(const VideoStream& v, const std::vector<SampledFrame>& frames);

// Why a copy of the stream would not show its frames in the source's order: raw H.264 and
// AVI carry no presentation times, which B-frames need (every frame would be shown when it is
// decoded). "" when the times are complete.
std::string incompleteTimestamps(const SourceInfo& source, const VideoStream& v);

// The first reason not to copy a stream that fits the target: incomplete timestamps, or the
// picture change the run found in the sampled frames (SourceInfo::pictureChange); "" for none.
std::string copyRefusal(const SourceInfo& source, const VideoStream& v);

// Runs ffprobe with frameSampleArgs. Cancelling `cancel` kills it.
Result<std::vector<SampledFrame>> sampleFrames(std::stop_token cancel, const std::string& path,
                                               const SourceInfo& source, const VideoStream& v);

}  // namespace vidmora::converter
