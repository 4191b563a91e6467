/*
 * Answers the two levels of HLS playlist for a file. The master playlist chooses a plan from the
 * codecs the client lists and the track it asks for, and writes that plan as a token into the
 * media.m3u8 addresses. The media playlist parses the token, checks it against the file and passes
 * it on in the init and segment addresses, so the choice travels with the URLs. Failures are
 * answered before any playlist text is written.
 */
#include "base/path_text.h"
#include "base/percent.h"
#include "base/trim.h"
#include "server/codec_string.h"
#include "server/held_config.h"
#include "server/json_answer.h"
#include "server/media_file.h"
#include "server/stream_endpoints.h"
#include "server/stream_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vidmora::server {

namespace {

constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";

// Encoded because the id goes into query strings, some of them inside a quoted URI attribute.
std::string encodedIdOf(const Request& request) {
    return percentEncode(cleanPath(trimUnicodeSpace(request.queryValue("id").value_or(""))));
}

void writePlaylist(Response& response, std::string text) {
    response.set("Content-Type", kPlaylistType);
    response.set("Cache-Control", "no-cache");
    response.body = std::move(text);
}

// A rendition's NAME: the track's title or language, as a quoted string may hold it.
std::string renditionName(const converter::SourceInfo& source, int audio) {
    // Matches the stream's index field, which need not be its position in the list.
    auto it = std::ranges::find(source.audio, audio, &converter::AudioStream::index);
    std::string name = it == source.audio.end() ? "" : !it->title.empty() ? it->title : it->language;
    // A quote would end the attribute early, and a line break would end the tag.
    std::erase_if(name, [](char c) { return c == '"' || static_cast<unsigned char>(c) < 0x20; });
    return name.empty() ? "Sound" : name;
}

// A rate of zero or less counts as unknown.
std::int64_t streamBitRate(std::int64_t own, std::int64_t otherwise) { return own > 0 ? own : otherwise; }

}  // namespace

void handleMasterPlaylist(const Request& request, Response& response) {
    auto file = openRequestedFile(request, response);
    if (!file) return;
    std::optional<int> track;
    // A missing or empty track leaves the choice to choosePlan.
    if (auto text = request.queryValue("track"); text && !text->empty()) {
        int n = -1;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
        // from_chars stops quietly at the first character that does not fit, so the end is
        // compared as well: "2x" parses as 2 but is refused.
        if (ec != std::errc() || end != text->data() + text->size() || n < 0)
            return writeError(response, 400, "invalid track");
        track = n;
    }
    auto described = streamDescriptionFor(*file);
    if (!described) return writeError(response, 422, "not a playable video: " + described.error().message());
    const StreamIndex& index = **described;
    auto plan = choosePlan(index, parseCodecList(request.queryValue("video").value_or("")),
                           parseCodecList(request.queryValue("audio").value_or("")), track);
    if (!plan) return writeError(response, plan.error().status, plan.error().message);

    const converter::VideoStream& video = *mainVideo(index.source);
    const double seconds = index.source.durationSeconds.value_or(0);
    // Without a stated rate the average is derived from size and length: 90,000,000 bytes over 60
    // seconds give 12,000,000 bits per second. The fixed value avoids a division by zero when the
    // length is unknown.
    const std::int64_t overall = index.source.bitRate > 0 ? index.source.bitRate
                                 : seconds > 0
                                     ? static_cast<std::int64_t>(static_cast<double>(file->size) * 8 / seconds)
                                     : 8'000'000;
    std::vector<std::string> codecs;
    std::int64_t bandwidth = 0;
    int width = video.width, height = video.height;
    if (plan->copyVideo) {
        codecs.push_back(codecStringOf(index, video.index));
        bandwidth += streamBitRate(video.bitRate, overall);
    } else {
        codecs.emplace_back(kEncodedVideoCodecString);
        // The encoded size replaces the source's here, so both the bandwidth estimate and
        // RESOLUTION describe what is delivered.
        std::tie(width, height) = encodedPictureSize(video);
        // Scales with the picture's area: 1280x720 gives 3,555,555 + 500,000 = 4,055,555. Starting
        // from a double keeps the products out of integer arithmetic.
        bandwidth += static_cast<std::int64_t>(8'000'000.0 * width * height / (1920.0 * 1080.0)) + 500'000;
    }
    if (plan->audio >= 0) {
        auto audio = std::find_if(index.source.audio.begin(), index.source.audio.end(),
                                  [&](const auto& a) { return a.index == plan->audio; });
        if (plan->copyAudio) {
            codecs.push_back(codecStringOf(index, audio->index));
            bandwidth += streamBitRate(audio->bitRate, 192'000);
        } else {
            codecs.emplace_back(kEncodedAudioCodecString);
            bandwidth += 160'000;
        }
    }
    // An empty codec string would leave a stray comma in the CODECS list.
    std::erase(codecs, "");
    std::string codecText;
    for (const auto& c : codecs) codecText += (codecText.empty() ? "" : ",") + c;
    // A peak, not an average: segments of a busy scene run well above the mean.
    bandwidth = bandwidth * 3 / 2;

    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    const std::string id = encodedIdOf(request);
    StreamPlan picture = *plan;
    if (plan->audio >= 0 && !plan->copyAudio) {
        // Encoded sound comes as a rendition of its own, in short pieces: a seek then waits
        // for a copied video segment and one second of sound, not for seconds of encoding.
        picture.audio = -1;
        // The mirror image of picture: no video, sound alone. Each of the two gets its own token
        // and so its own media playlist.
        const StreamPlan sound{.video = -1, .copyVideo = true, .audio = plan->audio, .copyAudio = false};
        text += fmt::format(
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"sound\",NAME=\"{}\",DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"2\","
            "URI=\"media.m3u8?id={}&plan={}\"\n",
            renditionName(index.source, plan->audio), id, planToken(sound));
    }
    // CODECS and BANDWIDTH cover picture and sound together even when the sound is a separate
    // rendition, because a player loads both for this variant.
    text += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={},CODECS=\"{}\"", bandwidth, codecText);
    if (width > 0 && height > 0) text += fmt::format(",RESOLUTION={}x{}", width, height);
    // The two differ just when the sound was split off above; the group name must match GROUP-ID
    // there.
    if (picture.audio != plan->audio) text += ",AUDIO=\"sound\"";
    // The address has to be on the line directly after the STREAM-INF tag, which is why the line
    // break comes first.
    text += fmt::format("\nmedia.m3u8?id={}&plan={}\n", id, planToken(picture));
    writePlaylist(response, std::move(text));
}

void handleMediaPlaylist(const Request& request, Response& response) {
    auto file = openRequestedFile(request, response);
    if (!file) return;
    // The token comes back from the client, so it is parsed here and then tested with planProblem
    // against this very file before use.
    auto plan = parsePlanToken(request.queryValue("plan").value_or(""));
    if (!plan) return writeError(response, 400, "invalid plan");
    // The plan is checked against the description first: a bad one costs no key frame scan.
    auto described = streamDescriptionFor(*file);
    if (!described) return writeError(response, 422, "not a playable video: " + described.error().message());
    if (!mainVideo((*described)->source)) return writeError(response, 422, "no video stream");
    if (auto problem = planProblem(**described, *plan)) return writeError(response, problem->status, problem->message);
    auto indexed = streamIndexFor(*file);
    if (!indexed) return writeError(response, 422, "not a playable video: " + indexed.error().message());
    const StreamIndex& index = **indexed;

    double longest = 0;
    // The cut list depends on the plan, so two plans for one file may have different segment
    // counts and lengths.
    const CutList& cuts = cutsFor(index, *plan);
    for (const Cut& cut : cuts) longest = std::max(longest, cut.duration);
    // The token is written anew from the parsed plan instead of copying the request's text into
    // the playlist.
    const std::string query = fmt::format("id={}&plan={}", encodedIdOf(request), planToken(*plan));
    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n";
    // Rounded up so that no segment exceeds the declared target: a longest cut of 6.006 seconds
    // gives 7.
    text += fmt::format("#EXT-X-TARGETDURATION:{}\n", static_cast<long long>(std::ceil(longest)));
    text += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    text += fmt::format("#EXT-X-MAP:URI=\"init.mp4?{}\"\n", query);
    // n is the position in this cut list, from 0, and so has meaning only together with the plan
    // in the same query.
    for (std::size_t n = 0; n < cuts.size(); ++n)
        text += fmt::format("#EXTINF:{:.6f},\nsegment.m4s?{}&n={}\n", cuts[n].duration, query, n);
    // Marks the list as complete; without this tag a player may expect more segments and reload
    // it.
    text += "#EXT-X-ENDLIST\n";
    writePlaylist(response, std::move(text));
}

}  // namespace vidmora::server
