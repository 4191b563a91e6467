#pragma once
// What the stream endpoints know of one version of a file: ffprobe's description, where it
// is cut into segments, and which plans it allows. Made once per file version and cached.
#include "base/error.h"
#include "converter/probe.h"
#include "server/media_file.h"
#include "server/stream_plan.h"

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vidmora::server {

struct StreamIndex {
    converter::SourceInfo source;  // ffprobe's description (with languages and titles)
    CutList cuts;                  // stream_plan.h
    CutList soundCuts;             // cut_list.h: for a plan of encoded sound alone
    std::string keyframesFrom;     // "index" or "scan"
    // RFC 6381 codec strings of the streams that have one, by ffprobe's stream index.
    std::map<int, std::string> codecStrings;
    // Where each stream's last packet ends, in seconds, read from the file's last seconds; a
    // sound stream with no packet there ends where they begin. Absent where ffprobe could not tell.
    std::map<int, double> streamEnds;
};

// Made once per file version (path, size, modification time in ns) and cached; the key frames
// are read from the container's index where there is one, else by a packet scan.
Result<std::shared_ptr<const StreamIndex>> streamIndexFor(const MediaFile& file);

// The same without the cut list when that would need a packet scan: cuts are empty and
// keyframesFrom is "scan" then. Cheap enough for describing a file.
Result<std::shared_ptr<const StreamIndex>> streamDescriptionFor(const MediaFile& file);

// The stream's RFC 6381 codec string, "" when it has none.
std::string codecStringOf(const StreamIndex& index, int stream);

// The cuts a plan's playlist and segments follow: sound alone has a grid of its own.
const CutList& cutsFor(const StreamIndex& index, const StreamPlan& plan);

// Why `plan` cannot be made from this file ("stream not found", "invalid plan"), or nullopt.
struct PlanProblem {
    unsigned status;
    std::string message;
};
std::optional<PlanProblem> planProblem(const StreamIndex& index, const StreamPlan& plan);

// The plan for a browser that plays `videoCodecs`/`audioCodecs` as they are (master.m3u8's rule).
// Sound that stops well before the picture is encoded even so: copied sound cannot be filled
// with silence, and WebKitGTK never ends a seek past a muxed stream's last sound.
std::expected<StreamPlan, PlanProblem> choosePlan(const StreamIndex& index, const std::vector<std::string>& videoCodecs,
                                                  const std::vector<std::string>& audioCodecs,
                                                  std::optional<int> audioTrack);

// A query's codec list, "h264, HEVC" -> {"h264", "hevc"}: lower case, blanks and empty items gone.
std::vector<std::string> parseCodecList(std::string_view text);

// The video stream playlists are made of: the first that is not an attached picture.
const converter::VideoStream* mainVideo(const converter::SourceInfo& source);

// The picture size a transcoded video gets: as it is shown (rotation applied), fitted into
// 1920x1080, even sides.
std::pair<int, int> encodedPictureSize(const converter::VideoStream& video);

// Codecs fragmented MP4 carries as they are.
bool fmp4CarriesVideo(std::string_view codec);
bool fmp4CarriesAudio(std::string_view codec);

}  // namespace vidmora::server
