/*
 * Works out what a media file holds, where it can be cut into segments, and which streams a
 * browser can take as they are. describe probes the file and takes the cuts from the container's
 * own index where it can; streamIndexFor falls back to scanning for key frames when that gave
 * none. Both results are cached per file version and shared as const, so a later step copies an
 * index before changing it. choosePlan makes a plan from the description and the browser's codec
 * lists, and planProblem checks a given plan against the same rules.
 */
#include "server/stream_index.h"

#include "base/process.h"
#include "base/trim.h"
#include "converter/bin.h"
#include "converter/file_names.h"
#include "server/codec_string.h"
#include "server/cut_list.h"
#include "server/keyframes.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <mutex>
#include <tuple>

namespace vidmora::server {

namespace {

namespace json = boost::json;

// Descriptions are small; this many file versions cover a library being browsed.
constexpr std::size_t kCachedVersions = 256;

// The defaulted comparison orders the map and takes in all three fields, so a file rewritten in
// place gets a new key when its size or modification time differs.
struct VersionKey {
    std::string path;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    friend auto operator<=>(const VersionKey&, const VersionKey&) = default;
};

// One value per file version, made once even when several requests ask at the same time;
// failures are not kept, so a file that could not be read is tried again next time.
class VersionCache {
public:
    using Value = Result<std::shared_ptr<const StreamIndex>>;

    // The first caller for a key puts a future in the map and makes the value itself; callers that
    // come meanwhile find that future and wait on it. `mine` tells the two apart: it stays 0 for
    // those who found an entry, and clock_ is raised before it is used, so a maker's serial is at
    // least 1.
    template <class Make>
    Value get(const VersionKey& key, Make&& make) {
        std::promise<Value> promise;
        std::shared_future<Value> future;
        std::uint64_t mine = 0;  // the serial of the entry this call makes
        {
            std::lock_guard lock(mutex_);
            if (auto it = entries_.find(key); it != entries_.end()) {
                it->second.lastUse = ++clock_;
                future = it->second.value;
            } else {
                // An older version of the file is of no use any more.
                std::erase_if(entries_, [&](const auto& e) { return e.first.path == key.path; });
                // The entry used longest ago makes room, so the map never grows past 256. It may
                // be one whose value is still being made: those waiting hold their own copy of the
                // future and still get the result.
                if (entries_.size() >= kCachedVersions) {
                    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                        return a.second.lastUse < b.second.lastUse;
                    });
                    entries_.erase(oldest);
                }
                future = promise.get_future().share();
                mine = ++clock_;
                entries_.emplace(key, Entry{future, mine, mine});
            }
        }
        if (mine != 0) {
            // Runs without the mutex, since making a value starts ffprobe: requests for other
            // files go on meanwhile, and only those for this version wait.
            Value made = make();
            const bool failed = !made.has_value();
            promise.set_value(std::move(made));
            if (failed) {
                std::lock_guard lock(mutex_);
                // The entry may have been dropped and made again by another call in the meantime.
                // If this call made serial 5 and the map now holds serial 9 under the key, that
                // newer entry stays.
                if (auto it = entries_.find(key); it != entries_.end() && it->second.serial == mine) entries_.erase(it);
            }
        }
        return future.get();
    }

private:
    struct Entry {
        std::shared_future<Value> value;
        std::uint64_t lastUse = 0;
        // Set once, while lastUse moves with each request, so it identifies the entry.
        std::uint64_t serial = 0;
    };
    std::mutex mutex_;
    std::map<VersionKey, Entry> entries_;
    std::uint64_t clock_ = 0;
};

VersionCache& descriptions() {
    // Never destroyed, so a thread still running at exit does not meet a dead cache; the static is
    // set up once even when threads race here.
    static auto* cache = new VersionCache();
    return *cache;
}

VersionCache& indexes() {
    // Kept apart from descriptions(), which uses the same keys: in one cache, the description
    // would be found and the scan never run.
    static auto* cache = new VersionCache();
    return *cache;
}

// The codec configuration of each video stream, which the first probe leaves out.
std::map<int, std::vector<std::uint8_t>> videoExtradata(const std::string& path) {
    // Keyed by stream index. Each failure below returns what was found so far, and describe then
    // names the codec without this data.
    std::map<int, std::vector<std::uint8_t>> found;
    ChildRun run = runChild({
        .program = converter::FFprobePath(),
        .args = {"-v", "error", "-select_streams", "v", "-show_entries", "stream=index,extradata", "-show_data", "-of",
                 "json", converter::toolPathArg(path)},
        .stdoutMode = OutputMode::Capture,
        .stderrMode = ErrorOutputMode::Discard,
    });
    if (!run.status) return found;
    boost::system::error_code ec;
    json::value doc = json::parse(run.stdoutText, ec);
    if (ec || !doc.is_object()) return found;
    const json::value* streams = doc.as_object().if_contains("streams");
    if (!streams || !streams->is_array()) return found;
    for (const json::value& s : streams->as_array()) {
        if (!s.is_object()) continue;
        const json::value* index = s.as_object().if_contains("index");
        const json::value* data = s.as_object().if_contains("extradata");
        if (!index || !index->is_int64() || !data || !data->is_string()) continue;
        found[static_cast<int>(index->as_int64())] = parseHexDump(data->as_string());
    }
    return found;
}

// On the file's own timeline, as packet times are: a start of 1.5 and a duration of 7200 end at
// 7201.5. An unknown duration counts as 0, so callers that need a real end check for it first.
double endOf(const converter::SourceInfo& source) { return source.startSeconds + source.durationSeconds.value_or(0); }

// How much of the file's end is read for where its streams end: a little beyond the longest
// usual GOP, as ffprobe's search lands on a key frame before the point.
constexpr double kTailSeconds = 10;
// Sound that stops this much before the picture is not copied (choosePlan).
constexpr double kSoundStopsEarly = 0.5;

std::map<int, double> streamEndsOf(const std::string& path, const converter::SourceInfo& source) {
    std::map<int, double> ends;
    // The ends serve only to compare sound with picture, so without both, or without a known
    // duration, there is nothing to read.
    if (source.audio.empty() || source.video.empty() || !source.durationSeconds) return ends;
    // A file of 7200 seconds starting at 0 is read from 7190; one of 6 seconds would give -4 and
    // is read from its start.
    const double from = std::max(source.startSeconds, endOf(source) - kTailSeconds);
    ChildRun run = runChild({
        .program = converter::FFprobePath(),
        // Every stream: a search on a sound stream, which Matroska's Cues leave out, reads the file.
        .args = {"-v", "error", "-read_intervals", fmt::format("{:.6f}%", from), "-show_entries",
                 "packet=stream_index,pts_time,duration_time", "-of", "csv=p=0", converter::toolPathArg(path)},
        .stdoutMode = OutputMode::Capture,
        .stderrMode = ErrorOutputMode::Discard,
    });
    // The map is still empty here, and soundStopsEarly takes a missing end as no reason against
    // copying.
    if (!run.status) return ends;
    // Sound with no packet here ended before; a picture without one is not known.
    for (const auto& a : source.audio) ends[a.index] = from;
    std::string_view rest = run.stdoutText;
    while (!rest.empty()) {
        // A last line without a newline gives npos, which the two std::min calls turn into the end
        // of the text, so the loop finishes.
        const std::size_t eol = std::min(rest.find('\n'), rest.size());
        const std::string_view line = trimAsciiSpace(rest.substr(0, eol));
        rest.remove_prefix(std::min(eol + 1, rest.size()));
        // "1,7195.968000,0.032000"; N/A where a time is not known.
        const std::size_t a = line.find(','), b = line.find(',', a + 1);
        // With no comma at all, a + 1 wraps to 0 and the second search finds nothing either, so
        // testing both afterwards is enough.
        if (a == std::string_view::npos || b == std::string_view::npos) continue;
        int stream = -1;
        double pts = 0, duration = 0;
        const char* p = line.data();
        // Each number is parsed only up to its comma. A packet without a known time is skipped, as
        // it says nothing about the end.
        if (std::from_chars(p, p + a, stream).ec != std::errc() ||
            std::from_chars(p + a + 1, p + b, pts).ec != std::errc())
            continue;
        // An unknown duration counts as 0, so the packet ends where it begins; the line shown
        // above ends at 7196.0.
        if (std::from_chars(p + b + 1, p + line.size(), duration).ec != std::errc()) duration = 0;
        if (stream < 0) continue;
        auto [it, added] = ends.try_emplace(stream, pts + duration);
        // The largest end is kept, not the last one: with reordered video frames the last packet
        // need not be the last shown. Sound streams already have an entry at `from`, which their
        // packets can only raise.
        if (!added) it->second = std::max(it->second, pts + duration);
    }
    return ends;
}

// With a picture that ends at 7200.0, sound ending at 7199.4 stops early and sound ending at
// 7199.6 does not. Sound with no packet in the tail has `from` as its end, about ten seconds
// short, and so stops early too. An end that is not known counts as not early.
bool soundStopsEarly(const StreamIndex& index, int stream) {
    auto sound = index.streamEnds.find(stream);
    if (sound == index.streamEnds.end()) return false;
    // The picture's own end where it was seen: a subtitle may outlast both.
    const converter::VideoStream* video = mainVideo(index.source);
    auto picture = video != nullptr ? index.streamEnds.find(video->index) : index.streamEnds.end();
    const double pictureEnds = picture != index.streamEnds.end() ? picture->second : endOf(index.source);
    return sound->second < pictureEnds - kSoundStopsEarly;
}

// Only a failed probe is an error. The other steps leave their part empty when they find nothing,
// so a file without a usable index is still described and streamIndexFor can scan it later.
Result<std::shared_ptr<const StreamIndex>> describe(const MediaFile& file) {
    auto source = converter::probeSource(file.path);
    if (!source) return fail(source.error());
    auto index = std::make_shared<StreamIndex>();
    index->source = std::move(*source);
    // Holds until the index yields cuts below; the copy that streamIndexFor makes for a scan keeps
    // this value.
    index->keyframesFrom = "scan";
    const auto extradata = videoExtradata(file.path);
    for (const auto& v : index->source.video) {
        auto it = extradata.find(v.index);
        std::string codec = videoCodecString(
            v, it == extradata.end() ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(it->second));
        if (!codec.empty()) index->codecStrings[v.index] = std::move(codec);
    }
    for (const auto& a : index->source.audio)
        if (std::string codec = audioCodecString(a); !codec.empty()) index->codecStrings[a.index] = std::move(codec);
    index->streamEnds = streamEndsOf(file.path, index->source);
    const converter::VideoStream* video = mainVideo(index->source);
    if (video && index->source.durationSeconds) {
        if (auto keyframes = indexedKeyframes(file.fd->get(), index->source, *video); keyframes) {
            // Must come before soundCuts, which is given the key frames by move.
            index->cuts = cutAtKeyframes(*keyframes, endOf(index->source));
            index->soundCuts = soundCuts(index->cuts, std::move(*keyframes));
            if (!index->cuts.empty()) index->keyframesFrom = "index";
        }
    }
    return std::shared_ptr<const StreamIndex>(std::move(index));
}

// An exact comparison, which relies on parseCodecList having put the browser's names in lower
// case.
bool listed(const std::vector<std::string>& codecs, std::string_view codec) {
    return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
}

}  // namespace

// Turns " H264, hevc,," into "h264" and "hevc": spaces are trimmed and empty items dropped. Only A
// to Z are lowered, so the result does not depend on the locale.
std::vector<std::string> parseCodecList(std::string_view text) {
    std::vector<std::string> codecs;
    while (!text.empty()) {
        std::string_view item = text.substr(0, text.find(','));
        // Takes the comma along with the item; the last item has none, hence the bound.
        text.remove_prefix(std::min(text.size(), item.size() + 1));
        std::string name(trimAsciiSpace(item));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!name.empty()) codecs.push_back(std::move(name));
    }
    return codecs;
}

// The first video stream that is not an attached picture, such as cover art; null when there is
// none. The pointer leads into `source` and is valid only as long as that is.
const converter::VideoStream* mainVideo(const converter::SourceInfo& source) {
    for (const auto& v : source.video)
        if (!v.attachedPicture) return &v;
    return nullptr;
}

// The size after rotation, fitted into 1920x1080 and never enlarged. A 3840x2160 video rotated by
// 90 degrees counts as 2160x3840; its scale is 1080/3840 = 0.28125, which gives 607.5x1080,
// rounded to 608x1080. An unknown size gives the full 1920x1080.
std::pair<int, int> encodedPictureSize(const converter::VideoStream& video) {
    int width = video.width, height = video.height;
    if (std::abs(video.rotation) % 180 == 90) std::swap(width, height);
    if (width <= 0 || height <= 0) return {1920, 1080};
    const double scale = std::min({1.0, 1920.0 / width, 1080.0 / height});
    // Rounds to the nearest even number, but not below 2, so a very thin picture does not shrink
    // to nothing.
    auto even = [](double v) { return std::max(2, static_cast<int>(std::lround(v / 2)) * 2); };
    return {even(width * scale), even(height * scale)};
}

// Both choosePlan and planProblem ask this before video is copied, so a plan the first one makes
// passes the second.
bool fmp4CarriesVideo(std::string_view codec) {
    return codec == "h264" || codec == "hevc" || codec == "vp9" || codec == "av1";
}

bool fmp4CarriesAudio(std::string_view codec) {
    return codec == "aac" || codec == "mp3" || codec == "ac3" || codec == "eac3" || codec == "opus" || codec == "flac";
}

Result<std::shared_ptr<const StreamIndex>> streamDescriptionFor(const MediaFile& file) {
    return descriptions().get({file.path, file.size, file.modifiedNs}, [&] { return describe(file); });
}

Result<std::shared_ptr<const StreamIndex>> streamIndexFor(const MediaFile& file) {
    auto described = streamDescriptionFor(file);
    if (!described) return described;
    // Stays valid while `described` holds the index. The lambda below may use it by reference,
    // because get calls it before returning or not at all.
    const StreamIndex& d = **described;
    const converter::VideoStream* video = mainVideo(d.source);
    if (!video) return fail("no video stream");
    if (!d.source.durationSeconds) return fail("the file does not say how long it is");
    // The container's index was enough, so the scan is not needed.
    if (!d.cuts.empty()) return described;
    return indexes().get({file.path, file.size, file.modifiedNs}, [&]() -> VersionCache::Value {
        auto keyframes = scanKeyframes(file.path, video->index);
        if (!keyframes) return fail(keyframes.error());
        // A copy, since the description is shared with other requests and must not change under
        // them.
        auto index = std::make_shared<StreamIndex>(d);
        index->cuts = cutAtKeyframes(*keyframes, endOf(d.source));
        index->soundCuts = soundCuts(index->cuts, std::move(*keyframes));
        // As a failure this is not cached, so the next request scans again.
        if (index->cuts.empty()) return fail("no key frames found");
        return std::shared_ptr<const StreamIndex>(std::move(index));
    });
}

std::string codecStringOf(const StreamIndex& index, int stream) {
    auto it = index.codecStrings.find(stream);
    return it == index.codecStrings.end() ? std::string() : it->second;
}

// A negative video index marks a plan of sound alone, which has its own cuts.
const CutList& cutsFor(const StreamIndex& index, const StreamPlan& plan) {
    return plan.video < 0 ? index.soundCuts : index.cuts;
}

// Returns nullopt for a plan that can be served. In a file with video 0, sound 1 and a cover
// picture as stream 2, a plan for video 2 gives 400, as the stream exists but cannot be cut, and
// one for video 7 gives 404. Video 0 with a negative audio index is valid and silent.
std::optional<PlanProblem> planProblem(const StreamIndex& index, const StreamPlan& plan) {
    const converter::VideoStream* video = mainVideo(index.source);
    // Sound alone is the encoded sound of a video's playlist; copied sound cannot be cut
    // anywhere but at its own packets.
    if (plan.video < 0 && (plan.audio < 0 || plan.copyAudio || !video)) return PlanProblem{400, "invalid plan"};
    if (plan.video >= 0 && (!video || plan.video != video->index)) {
        const bool exists = std::any_of(index.source.video.begin(), index.source.video.end(),
                                        [&](const auto& v) { return v.index == plan.video; });
        // Cuts follow the main video's key frames: another video stream cannot be cut there.
        return exists ? PlanProblem{400, "invalid plan"} : PlanProblem{404, "stream not found"};
    }
    // `video` is not null here: the check above has returned for a plan with video in a file
    // without any.
    if (plan.video >= 0 && plan.copyVideo && !fmp4CarriesVideo(video->codec)) return PlanProblem{400, "invalid plan"};
    if (plan.audio >= 0) {
        auto audio = std::find_if(index.source.audio.begin(), index.source.audio.end(),
                                  [&](const auto& a) { return a.index == plan.audio; });
        if (audio == index.source.audio.end()) return PlanProblem{404, "stream not found"};
        if (plan.copyAudio && !fmp4CarriesAudio(audio->codec)) return PlanProblem{400, "invalid plan"};
    }
    return std::nullopt;
}

// Streams are copied where the browser lists the codec and fragmented MP4 carries it, and left to
// be encoded otherwise. A requested track that does not exist is an error, not a reason to take
// another.
std::expected<StreamPlan, PlanProblem> choosePlan(const StreamIndex& index, const std::vector<std::string>& videoCodecs,
                                                  const std::vector<std::string>& audioCodecs,
                                                  std::optional<int> audioTrack) {
    const converter::VideoStream* video = mainVideo(index.source);
    if (!video) return std::unexpected(PlanProblem{422, "no video stream"});
    StreamPlan plan;
    plan.video = video->index;
    plan.copyVideo = listed(videoCodecs, video->codec) && fmp4CarriesVideo(video->codec);
    const auto& audio = index.source.audio;
    auto chosen = audio.end();
    if (audioTrack) {
        chosen = std::find_if(audio.begin(), audio.end(), [&](const auto& a) { return a.index == *audioTrack; });
        if (chosen == audio.end()) return std::unexpected(PlanProblem{404, "audio track not found"});
    } else {
        chosen = std::find_if(audio.begin(), audio.end(), [](const auto& a) { return a.isDefault; });
        // Without a default track the first is taken. With no sound at all begin() equals end(),
        // so the check below still sees that nothing was chosen.
        if (chosen == audio.end()) chosen = audio.begin();
    }
    if (chosen == audio.end()) {
        plan.audio = -1;
    } else {
        plan.audio = chosen->index;
        // Sound that ends well before the picture is not copied even when the browser could play
        // it.
        plan.copyAudio = listed(audioCodecs, chosen->codec) && fmp4CarriesAudio(chosen->codec) &&
                         !soundStopsEarly(index, chosen->index);
    }
    return plan;
}

}  // namespace vidmora::server
