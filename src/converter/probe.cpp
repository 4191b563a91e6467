/*
 * Runs ffprobe on a source file and turns its JSON into a SourceInfo. probeSource starts the child
 * process and hands its standard output to parseProbeOutput, which builds one entry per video,
 * audio and subtitle stream and then reads the container's own values. The small readers before it
 * turn absent or mistyped keys into defaults, so one odd value doesn't cost the whole probe. When
 * a Matroska file has a subtitle stream without a codec name, probeSource runs ffprobe again and
 * lets unknownCodecIds match the log messages to stream indexes.
 */
#include "converter/probe.h"

#include "base/process.h"
#include "base/quote.h"
#include "base/trim.h"
#include "converter/bin.h"
#include "converter/file_names.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vidmora::converter {

namespace json = boost::json;

namespace {

// ffprobe writes numbers as JSON numbers and some values (durations, rates) as text; a key
// of an unexpected type counts as absent rather than failing the whole probe.
std::string textAt(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Handles both spellings of a number: JSON numbers such as width, and text such as a sample_rate
// of "48000". Text counts by its leading digits, so "N/A" yields `otherwise`. Fractions are cut
// off, not rounded.
std::int64_t intAt(const json::object& o, std::string_view key, std::int64_t otherwise = 0) {
    const json::value* v = o.if_contains(key);
    if (!v) return otherwise;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
    if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
    if (v->is_string()) {
        std::string_view s = v->as_string();
        std::int64_t n = 0;
        if (std::from_chars(s.data(), s.data() + s.size(), n).ec == std::errc()) return n;
    }
    return otherwise;
}

// Reads a 0/1 flag from a nested object, such as "default" inside "disposition". If the object or
// the key is absent, the flag is false.
bool flagAt(const json::object& o, std::string_view object, std::string_view key) {
    const json::value* d = o.if_contains(object);
    return d && d->is_object() && intAt(d->as_object(), key) != 0;
}

std::string tagAt(const json::object& o, std::string_view key) {
    const json::value* tags = o.if_contains("tags");
    return tags && tags->is_object() ? textAt(tags->as_object(), key) : std::string();
}

// Takes both separators because ffprobe writes rates as "30000/1001" and aspect ratios as "16:15".
// Both halves must parse: a half-read value is dropped for a default Rational. A text like "0/0"
// does parse, so users still have to ask valid().
Rational rationalAt(const json::object& o, std::string_view key) {
    std::string text = textAt(o, key);
    size_t sep = text.find_first_of("/:");
    if (sep == std::string::npos) return {};
    Rational r;
    auto [p1, e1] = std::from_chars(text.data(), text.data() + sep, r.num);
    auto [p2, e2] = std::from_chars(text.data() + sep + 1, text.data() + text.size(), r.den);
    if (e1 != std::errc() || e2 != std::errc()) return {};
    return r;
}

// "N/A", an empty text, zero and negative lengths all become nullopt, so a present value can be
// divided by. The finite check is needed because from_chars accepts "inf" and "nan" as numbers.
std::optional<double> secondsAt(const json::object& o) {
    auto s = scanFloat(textAt(o, "duration"));
    if (!s || !std::isfinite(*s) || *s <= 0) return std::nullopt;
    return *s;
}

// The first side data entry with a rotation decides, even when it is 0; the tag is looked at only
// if no entry has one. The tag's value is text ("90"), which intAt reads as well.
int rotationOf(const json::object& stream) {
    if (const json::value* list = stream.if_contains("side_data_list"); list && list->is_array()) {
        for (const auto& sd : list->as_array()) {
            if (sd.is_object() && sd.as_object().contains("rotation"))
                return static_cast<int>(intAt(sd.as_object(), "rotation"));
        }
    }
    // Older ffprobe builds put it among the tags.
    if (const json::value* tags = stream.if_contains("tags"); tags && tags->is_object()) {
        return static_cast<int>(intAt(tags->as_object(), "rotate"));
    }
    return 0;
}

}  // namespace

// The nominal rate wins unless it is above 210 while the average is below 70. With 240 nominal and
// 30 average the result is 30; with 240 and 120 it stays 240, and with 60 and 30 it stays 60. If
// neither rate is valid, 25 is assumed, so the result can be used as a divisor.
Rational assumedFrameRate(const VideoStream& v) {
    Rational r = v.frameRate, avg = v.averageFrameRate;
    if (r.valid() && avg.valid() && avg.value() < 70 && r.value() > 210) return avg;
    if (r.valid()) return r;
    return avg.valid() ? avg : Rational{25, 1};
}

Result<double> scanFloat(std::string_view text) {
    size_t start = text.find_first_not_of(kAsciiSpace);
    if (start == std::string_view::npos) return fail("unexpected EOF");
    text.remove_prefix(start);
    // from_chars refuses a leading plus, so it is taken off here. That alone would let "+-5"
    // through as -5, which the later check for a minus prevents.
    bool plus = text.front() == '+';
    if (plus) text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On overflow, as with "1e999", from_chars leaves value untouched but sets end behind the
    // number, so the message quotes just the number and not the text after it.
    if (ec == std::errc::result_out_of_range)
        return fail("number out of range: " + quote(text.substr(0, static_cast<size_t>(end - text.data()))));
    // The order of the tests matters: for a lone "+" the text is empty by now, ec is already an
    // error, and front() is not reached.
    if (ec != std::errc() || (plus && text.front() == '-'))
        return fail("expected a number, found " + quote(text.substr(0, 16)));
    return value;
}

// Fails just for malformed JSON or a root that is not an object. "{}" succeeds without adding a
// stream, so a caller that needs video has to check for it. Streams keep ffprobe's order within
// their lists.
Result<SourceInfo> parseProbeOutput(std::string_view output) {
    boost::system::error_code ec;
    json::value doc = json::parse(output, ec);
    if (ec) return fail(Error::wrap("ffprobe parse: ", Error(ec.message())));
    if (!doc.is_object()) return fail("ffprobe parse: the document is not an object");
    const json::object& root = doc.as_object();

    SourceInfo info;
    std::optional<double> longestStream;
    if (const json::value* streams = root.if_contains("streams"); streams && streams->is_array()) {
        for (const auto& v : streams->as_array()) {
            if (!v.is_object()) continue;
            const json::object& s = v.as_object();
            // Done before the type is known, so data and attachment streams count towards the
            // longest duration too, although they get no entry.
            if (auto d = secondsAt(s); d && (!longestStream || *d > *longestStream)) longestStream = d;
            const int index = static_cast<int>(intAt(s, "index", -1));
            const std::string type = textAt(s, "codec_type");
            const bool isDefault = flagAt(s, "disposition", "default");
            if (type == "video") {
                // The initialisers must stay in VideoStream's declaration order, as C++ requires.
                // An absent level becomes -99, which keeps it apart from a real 0.
                info.video.push_back({
                    .index = index,
                    .codec = textAt(s, "codec_name"),
                    .profile = textAt(s, "profile"),
                    .level = static_cast<int>(intAt(s, "level", -99)),
                    .pixelFormat = textAt(s, "pix_fmt"),
                    .refs = static_cast<int>(intAt(s, "refs")),
                    .bitRate = intAt(s, "bit_rate"),
                    .width = static_cast<int>(intAt(s, "width")),
                    .height = static_cast<int>(intAt(s, "height")),
                    .sampleAspect = rationalAt(s, "sample_aspect_ratio"),
                    .frameRate = rationalAt(s, "r_frame_rate"),
                    .averageFrameRate = rationalAt(s, "avg_frame_rate"),
                    .fieldOrder = textAt(s, "field_order"),
                    .colorTransfer = textAt(s, "color_transfer"),
                    .colorPrimaries = textAt(s, "color_primaries"),
                    .colorSpace = textAt(s, "color_space"),
                    .colorRange = textAt(s, "color_range"),
                    .rotation = rotationOf(s),
                    .attachedPicture = flagAt(s, "disposition", "attached_pic"),
                    .isDefault = isDefault,
                    .reorderDepth = static_cast<int>(intAt(s, "has_b_frames")),
                });
            } else if (type == "audio") {
                // A missing start time becomes NaN rather than 0, since 0 is a real start. NaN
                // compares unequal even to itself, so test it with std::isnan.
                info.audio.push_back({
                    .index = index,
                    .codec = textAt(s, "codec_name"),
                    .channels = static_cast<int>(intAt(s, "channels")),
                    .isDefault = isDefault,
                    .profile = textAt(s, "profile"),
                    .sampleRate = static_cast<int>(intAt(s, "sample_rate")),
                    .language = tagAt(s, "language"),
                    .title = tagAt(s, "title"),
                    .bitRate = intAt(s, "bit_rate"),
                    .startSeconds =
                        scanFloat(textAt(s, "start_time")).value_or(std::numeric_limits<double>::quiet_NaN()),
                });
            } else if (type == "subtitle") {
                std::string tag = textAt(s, "codec_tag_string");
                // Matroska and others have no tag: ffprobe writes the zero bytes as "[0][0][0][0]".
                if (tag.starts_with('[')) tag.clear();
                // An empty containerCodec is not final: probeSource may fill it in for Matroska
                // files.
                info.subtitles.push_back({
                    .index = index,
                    .codec = textAt(s, "codec_name"),
                    .containerCodec = std::move(tag),
                    .language = tagAt(s, "language"),
                    .title = tagAt(s, "title"),
                    .isDefault = isDefault,
                    .forced = flagAt(s, "disposition", "forced"),
                });
            }
        }
    }
    if (const json::value* format = root.if_contains("format"); format && format->is_object()) {
        info.durationSeconds = secondsAt(format->as_object());
        info.bitRate = intAt(format->as_object(), "bit_rate");
        info.formatName = textAt(format->as_object(), "format_name");
        if (auto start = scanFloat(textAt(format->as_object(), "start_time")); start && std::isfinite(*start))
            info.startSeconds = *start;
    }
    // The container's duration takes precedence. If it is "N/A" and the streams last 60.0 and 61.5
    // seconds, the result is 61.5; with no usable stream duration either, it stays empty.
    if (!info.durationSeconds) info.durationSeconds = longestStream;
    return info;
}

namespace {
// How a user of this platform gets ffmpeg; named in the hint when ffprobe says nothing.
#ifdef __APPLE__
constexpr std::string_view kInstallCommand = "brew install ffmpeg";
#else
constexpr std::string_view kInstallCommand = "sudo apt install ffmpeg";
#endif
}  // namespace

Result<SourceInfo> probeSource(const std::string& path) {
    ChildRun run = runChild({
        .program = FFprobePath(),
        .args = {"-v", "error", "-show_format", "-show_streams", "-of", "json", toolPathArg(path)},
        .stdoutMode = OutputMode::Capture,
        .stderrMode = ErrorOutputMode::Capture,
        .stderrTailBytes = std::size_t{64} * 1024,
    });
    // ffprobe's own words explain a failure best, so the install hint appears only when it printed
    // nothing, as when the program could not be started.
    if (!run.status) {
        std::string said(trimAsciiSpace(run.stderrText));
        const Error& cause = run.status.error();
        if (!said.empty()) return fail(Error(fmt::format("ffprobe: {} ({})", cause.message(), said), cause));
        return fail(
            Error(fmt::format("ffprobe: {} (no output — try installing ffmpeg: {})", cause.message(), kInstallCommand),
                  cause));
    }
    auto info = parseProbeOutput(run.stdoutText);
    if (!info) return info;
    // Rare, so only then a second look: which subtitle codec the container names.
    const bool unnamed = std::any_of(info->subtitles.begin(), info->subtitles.end(),
                                     [](const SubtitleStream& s) { return s.codec == "unknown" || s.codec.empty(); });
    // format_name is a list such as "matroska,webm", hence the prefix test.
    if (unnamed && info->formatName.starts_with("matroska")) {
        // The first run logs errors only; this one raises the level to info to get the codec
        // messages. It lists all streams, not just subtitles, because unknownCodecIds counts on a
        // row for each message. If this run fails, the first result is still returned as it is.
        ChildRun named = runChild({
            .program = FFprobePath(),
            .args = {"-v", "info", "-hide_banner", "-show_entries", "stream=index,codec_name", "-of", "csv=p=0",
                     toolPathArg(path)},
            .stdoutMode = OutputMode::Capture,
            .stderrMode = ErrorOutputMode::Capture,
            .stderrTailBytes = std::size_t{64} * 1024,
        });
        if (named.status) {
            for (const auto& [index, id] : unknownCodecIds(named.stdoutText, named.stderrText)) {
                for (auto& s : info->subtitles)
                    if (s.index == index) s.containerCodec = id;
            }
        }
    }
    return info;
}

// Pairs the two texts by order alone: the nth message belongs to the nth row whose codec is
// "unknown". With rows "0,h264", "1,unknown", "2,unknown" and messages naming A and B, the result
// is {1, A}, {2, B}. Surplus rows or messages are dropped.
std::vector<std::pair<int, std::string>> unknownCodecIds(std::string_view streamsCsv, std::string_view log) {
    std::vector<std::string> ids;
    constexpr std::string_view said = "Unknown/unsupported AVCodecID ";
    for (std::size_t at = log.find(said); at != std::string_view::npos; at = log.find(said, at + 1)) {
        std::string_view id = log.substr(at + said.size());
        id = id.substr(0, id.find_first_of("\r\n"));
        if (id.ends_with('.')) id.remove_suffix(1);
        ids.emplace_back(id);
    }
    std::vector<std::pair<int, std::string>> found;
    std::size_t next = 0;
    while (!streamsCsv.empty() && next < ids.size()) {
        std::string_view line = streamsCsv.substr(0, streamsCsv.find('\n'));
        // The last line may lack a newline, and then size() + 1 would reach past the end; min
        // keeps remove_prefix within the text.
        streamsCsv.remove_prefix(std::min(streamsCsv.size(), line.size() + 1));
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos || line.substr(comma + 1) != "unknown") continue;
        int index = -1;
        if (std::from_chars(line.data(), line.data() + comma, index).ec != std::errc()) continue;
        // `next` moves on only for a row that is really used, so skipped rows don't shift the
        // pairing.
        found.emplace_back(index, ids[next++]);
    }
    return found;
}

}  // namespace vidmora::converter
