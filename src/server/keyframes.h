#pragma once
// The key frames of a video stream, in seconds on the source's timeline (as ffprobe reports
// the packets' presentation times): from the container's own index where it has one, else
// from a scan of every packet.
#include "base/error.h"
#include "converter/probe.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::server {

// ffprobe's "pts_time,flags" CSV lines -> the times of the packets flagged K. Lines without
// a time (N/A) are skipped.
std::vector<double> parseKeyframeScan(std::string_view csv);

// Reads every packet of the stream: seconds on a large file. Two at a time (others wait), at
// nice 10, killed after three minutes.
Result<std::vector<double>> scanKeyframes(const std::string& path, int streamIndex);

// From MKV Cues or MP4 sync samples of the open file `fd`; nullopt when the container has no
// index that can be trusted for this stream (TS, AVI, MKV without Cues, fragmented MP4).
std::optional<std::vector<double>> indexedKeyframes(int fd, const converter::SourceInfo& source,
                                                    const converter::VideoStream& video);

}  // namespace vidmora::server
