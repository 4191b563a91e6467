/*
 * Answers a request about one media file with a JSON description: container, duration, size, and
 * its video, audio and subtitle streams. handleMedia opens the file, gets its stream index, and
 * lets the describe functions turn each stream into an object. Subtitles come from two sources
 * that share one list and the same main fields: streams inside the file, then subtitle files lying
 * beside it. Two names for the video run side by side: the cleaned id from the query, used for
 * everything sent to the client, and the path on disk, used to look at the folder.
 */
#include "base/path_text.h"
#include "base/percent.h"
#include "base/trim.h"
#include "converter/subtitles.h"
#include "server/codec_string.h"
#include "server/fs_util.h"
#include "server/held_config.h"
#include "server/json_answer.h"
#include "server/media_file.h"
#include "server/stream_endpoints.h"
#include "server/stream_index.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace vidmora::server {

namespace json = boost::json;

namespace {

// ffprobe names a family of containers ("matroska,webm"); the extension tells which one it is.
std::string containerName(std::string_view formatName, std::string_view path) {
    const std::string ext = lowerExtension(path);
    if (formatName.starts_with("matroska")) return ext == ".webm" ? "webm" : "matroska";
    if (formatName.starts_with("mov,")) {
        if (ext == ".mov") return "mov";
        if (ext == ".m4v") return "m4v";
        return "mp4";
    }
    // A name without a comma is kept whole, because find then returns npos and substr runs to the
    // end.
    return std::string(formatName.substr(0, formatName.find(',')));
}

// An empty result means the codec is not one of these picture formats; describeSubtitle then gives
// its general reason.
std::string_view pictureKind(std::string_view codec) {
    if (codec == "hdmv_pgs_subtitle") return "PGS";
    if (codec == "dvd_subtitle") return "DVD";
    if (codec == "dvb_subtitle") return "DVB";
    return "";
}

// Each entry carries either a url or a reason, depending on text. encodedId must already be
// percent-encoded, as it is put into the query unchanged.
json::object describeSubtitle(const converter::SubtitleStream& s, const std::string& encodedId) {
    json::object o;
    o["stream"] = s.index;
    o["codec"] = s.codec;
    o["language"] = s.language;
    o["title"] = s.title;
    o["default"] = s.isDefault;
    o["forced"] = s.forced;
    const bool text = converter::convertibleToWebVtt(s);
    o["text"] = text;
    if (text) {
        o["url"] = "/api/subtitles?id=" + encodedId + "&stream=" + std::to_string(s.index);
    } else if (std::string_view kind = pictureKind(s.codec); !kind.empty()) {
        o["reason"] = "picture subtitles (" + std::string(kind) + ") cannot be shown as text";
    } else {
        o["reason"] = "subtitles of a kind that cannot be shown as text";
    }
    return o;
}

json::object describeVideo(const converter::VideoStream& v, const StreamIndex& index) {
    json::object s;
    s["stream"] = v.index;
    s["codec"] = v.codec;
    s["profile"] = v.profile;
    s["level"] = v.level;
    s["width"] = v.width;
    s["height"] = v.height;
    s["pixelFormat"] = v.pixelFormat;
    s["bitDepth"] = bitDepthOf(v.pixelFormat);
    s["default"] = v.isDefault;
    s["codecString"] = codecStringOf(index, v.index);
    return s;
}

json::object describeAudio(const converter::AudioStream& a, const StreamIndex& index) {
    json::object s;
    s["stream"] = a.index;
    s["codec"] = a.codec;
    s["profile"] = a.profile;
    s["channels"] = a.channels;
    s["sampleRate"] = a.sampleRate;
    s["language"] = a.language;
    s["title"] = a.title;
    s["default"] = a.isDefault;
    s["codecString"] = codecStringOf(index, a.index);
    return s;
}

// "en", "pt-BR", "zh-Hans": the language part of "film.en.srt". Two or three letters, then
// at most one subtag, so "film.2019.srt" or "film.final.srt" are not taken for one.
bool isLanguageTag(std::string_view tag) {
    // For "pt-BR" dash is 2, so primary is "pt" and rest is "BR". Without a dash, substr(0, npos)
    // makes the whole tag the primary part.
    const std::size_t dash = tag.find('-');
    const std::string_view primary = tag.substr(0, dash);
    if (primary.size() < 2 || primary.size() > 3) return false;
    // The cast matters: isalpha is undefined for a negative char, which a byte of a UTF-8 name can
    // be.
    if (!std::ranges::all_of(primary, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
        return false;
    if (dash == std::string_view::npos) return true;
    const std::string_view rest = tag.substr(dash + 1);
    // A second dash fails the alphanumeric test, which is what limits the tag to one subtag.
    return rest.size() >= 2 && rest.size() <= 4 &&
           std::ranges::all_of(rest, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

struct SidecarKind {
    std::string_view extension, codec, endpoint;
};
// The order here is the order in which the untagged files are listed, .srt before .vtt.
constexpr SidecarKind kSidecarKinds[] = {{".srt", "subrip", "/api/subtitles"}, {".vtt", "webvtt", "/api/vtt"}};

void addSidecar(json::array& list, const std::string& sidecar, const SidecarKind& kind, std::string_view language) {
    const std::size_t slash = sidecar.rfind('/');
    json::object o;
    o["file"] = sidecar;
    o["codec"] = kind.codec;
    o["language"] = language;
    o["title"] = sidecar.substr(slash == std::string::npos ? 0 : slash + 1);
    o["default"] = false;
    o["forced"] = false;
    o["text"] = true;
    // The id is that of the subtitle file itself, not of the video, so no stream number is needed.
    o["url"] = std::string(kind.endpoint) + "?id=" + percentEncode(sidecar);
    list.push_back(std::move(o));
}

// Subtitle files beside the video: "film.srt" and "film.vtt" for "film.mkv", then those that
// name their language as most players write them ("film.en.srt", "film.pt-BR.vtt"), by name.
void addSidecars(json::array& list, const Config& settings, const std::string& id, const std::string& videoPath) {
    const std::size_t slash = id.rfind('/');
    const std::size_t dot = id.rfind('.');
    // A dot counts as the start of an extension just when it follows the last slash:
    // "shows/film.mkv" gives "shows/film", but "a.b/film" stays whole.
    const std::string stem =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? id : id.substr(0, dot);
    for (const SidecarKind& kind : kSidecarKinds) {
        const std::string sidecar = stem + std::string(kind.extension);
        // The first test keeps a requested file from being listed as its own sidecar.
        if (sidecar != id && openMediaFile(settings, sidecar)) addSidecar(list, sidecar, kind, "");
    }
    // Keeps its trailing slash, so that folderId + name is again an id and
    // stem.substr(folderId.size()) is the bare file name.
    const std::string folderId = slash == std::string::npos ? "" : id.substr(0, slash + 1);
    const std::string stemName = stem.substr(folderId.size());
    struct Tagged {
        std::string name;
        std::string tag;
        // Points into kSidecarKinds, which has static storage, so the pointer stays valid while
        // the list is sorted.
        const SidecarKind* kind;
    };
    std::vector<Tagged> tagged;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(videoPath).parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // The added dot keeps "film2.en.srt" from matching "film".
        if (!name.starts_with(stemName + ".")) continue;
        for (const SidecarKind& kind : kSidecarKinds) {
            // Requires at least one character of tag, which also keeps the length below from
            // wrapping. "film.en.srt" has 11 characters, and 11 - 4 - 1 - 4 leaves 2 for "en";
            // "film.srt" has 8, under the 9 taken by stem, dot and extension, and was handled
            // above.
            if (!name.ends_with(kind.extension) || name.size() <= stemName.size() + 1 + kind.extension.size()) continue;
            std::string tag =
                name.substr(stemName.size() + 1, name.size() - stemName.size() - 1 - kind.extension.size());
            if (isLanguageTag(tag)) tagged.push_back({name, std::move(tag), &kind});
        }
    }
    // Directory iteration has no defined order, so sorting makes the answer the same from one
    // request to the next.
    std::ranges::sort(tagged, {}, &Tagged::name);
    for (const Tagged& t : tagged) {
        const std::string sidecar = folderId + t.name;
        // A folder or a device of that name is no subtitle file.
        if (openMediaFile(settings, sidecar)) addSidecar(list, sidecar, *t.kind, t.tag);
    }
}

}  // namespace

void handleMedia(const Request& request, Response& response) {
    auto file = openRequestedFile(request, response);
    if (!file) return;
    auto described = streamDescriptionFor(*file);
    if (!described) return writeError(response, 422, "not a playable video: " + described.error().message());
    const StreamIndex& index = **described;
    const converter::SourceInfo& source = index.source;
    // Cleaned before use, so the id sent back, the links and the sidecar names all rest on the
    // same spelling.
    const std::string id = cleanPath(trimUnicodeSpace(request.queryValue("id").value_or("")));
    const std::string encodedId = percentEncode(id);

    json::object o;
    o["id"] = id;
    o["container"] = containerName(source.formatName, file->path);
    if (source.durationSeconds)
        o["duration"] = *source.durationSeconds;
    else
        o["duration"] = nullptr;
    o["start"] = source.startSeconds;
    o["size"] = file->size;
    o["keyframes"] = index.keyframesFrom;
    json::array video;
    // Attached pictures, such as cover art, are stored as video streams but are not something to
    // play, so they are left out.
    for (const auto& v : source.video)
        if (!v.attachedPicture) video.push_back(describeVideo(v, index));
    o["video"] = std::move(video);
    json::array audio;
    for (const auto& a : source.audio) audio.push_back(describeAudio(a, index));
    o["audio"] = std::move(audio);
    json::array subtitles;
    for (const auto& s : source.subtitles) subtitles.push_back(describeSubtitle(s, encodedId));
    // Added after the embedded streams, so those come first in the list.
    addSidecars(subtitles, currentConfig(), id, file->path);
    o["subtitles"] = std::move(subtitles);
    writeJSON(response, o);
}

}  // namespace vidmora::server
