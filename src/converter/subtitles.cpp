/*
 * Turns one subtitle stream of a source into WebVTT text. extractWebVtt picks the route by codec:
 * ffprobe's packet dump for WebVTT that ffmpeg has no codec for, a script run and a second
 * conversion for ASS and SSA, a single ffmpeg run for the rest. Whichever route is taken, the text
 * passes through toValidWebVtt last, which cleans it cue by cue with a fresh CueTextCleaner. The
 * line helpers hand out views into their argument, so the text they split has to outlive the
 * lines.
 */
#include "converter/subtitles.h"

#include "base/process.h"
#include "base/temp_file.h"
#include "converter/bin.h"
#include "converter/error_tail.h"
#include "converter/file_names.h"
#include "converter/probe.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace vidmora::converter {

namespace {

// The pieces are views without their newline. A text ending in a newline yields one more, empty,
// line: "a\n" gives "a" and "", and an empty text gives a single empty line. withoutAssDrawings
// relies on this when it drops the last element.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// With n equal to the view's own size this only asks for digits, and an empty view then passes, so
// callers that need at least one digit check the size as well.
bool isDigits(std::string_view s, size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "mm:ss.ttt" or "h+:mm:ss.ttt" -> seconds.
std::optional<double> vttTimestamp(std::string_view s) {
    // The last dot splits off the fraction, which must be exactly three digits; "1:02.5" is
    // refused here.
    size_t dot = s.rfind('.');
    if (dot == std::string_view::npos || !isDigits(s.substr(dot + 1), 3)) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view hms = s.substr(0, dot);
    for (size_t at = 0;;) {
        size_t colon = hms.find(':', at);
        parts.push_back(hms.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    // Minutes and seconds are counted from the end, so the same two checks serve both the two-part
    // and the three-part form; hours, when present, need two digits or more.
    if (!isDigits(parts[parts.size() - 1], 2) || !isDigits(parts[parts.size() - 2], 2)) return std::nullopt;
    if (parts.size() == 3 && (parts[0].size() < 2 || !isDigits(parts[0], parts[0].size()))) return std::nullopt;
    // Digits only (checked above), read without the C locale: a German or French desktop's
    // LC_NUMERIC has no decimal point.
    auto number = [](std::string_view digits) {
        double n = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), n);
        return n;
    };
    double seconds = number(s.substr(dot + 1)) / 1000;
    double scale = 1;
    // Runs from the seconds back to the hours, the scale growing 1, 60, 3600: "01:02:03.500" gives
    // 0.5 + 3 + 120 + 3600 = 3723.5.
    for (size_t i = parts.size(); i-- > 0; scale *= 60) seconds += number(parts[i]) * scale;
    return seconds;
}

bool isCharacterReference(std::string_view s) {
    // s starts with '&' and ends with ';'.
    std::string_view body = s.substr(1, s.size() - 2);
    if (body.starts_with("#x") || body.starts_with("#X")) {
        return body.size() > 2 && std::all_of(body.begin() + 2, body.end(),
                                              [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    }
    // The size check refuses "&#;", whose empty digit run isDigits would accept.
    if (body.starts_with('#')) return isDigits(body.substr(1), body.size() - 1) && body.size() > 1;
    static constexpr std::array<std::string_view, 6> kNamed{"amp", "lt", "gt", "nbsp", "lrm", "rlm"};
    return std::find(kNamed.begin(), kNamed.end(), body) != kNamed.end();
}

// One cue's text (all its lines), rewritten so that every "<" opens one of WebVTT's own tags
// and every "&" a reference; tags left open are closed.
class CueTextCleaner {
public:
    // The cue's own start and end are needed because a timestamp tag in the text is kept only
    // strictly between them. One object serves one cue: open tags, the last timestamp and the
    // visible flag all carry state from the text it has read.
    CueTextCleaner(double start, double end) : start_(start), end_(end) {}

    // Scans once from left to right. A tag or reference that is accepted is copied whole and
    // skipped over; anything else advances by one character, so after a refused "<" the rest of
    // the would-be tag is read as ordinary text: "<font>" comes out as "&lt;font&gt;".
    std::string clean(std::string_view text) {
        std::string out;
        for (size_t i = 0; i < text.size();) {
            char c = text[i];
            if (c == '<') {
                // Stopping at a newline as well keeps a tag within its line; a "<" with no ">"
                // before the line ends is escaped.
                size_t close = text.find_first_of(">\n", i + 1);
                if (close != std::string_view::npos && text[close] == '>') {
                    if (auto tag = acceptTag(text.substr(i + 1, close - i - 1))) {
                        out += *tag;
                        i = close + 1;
                        continue;
                    }
                }
                out += "&lt;";
            } else if (c == '>') {
                out += "&gt;";
            } else if (c == '&') {
                size_t semi = text.find(';', i);
                // The limit keeps a semicolon far along in the text from being taken as the end of
                // this reference.
                if (semi != std::string_view::npos && semi - i <= 32 &&
                    isCharacterReference(text.substr(i, semi - i + 1))) {
                    out.append(text.substr(i, semi - i + 1));
                    i = semi + 1;
                    continue;
                }
                out += "&amp;";
            } else {
                out += c;
                if (c != ' ' && c != '\t' && c != '\n') visible_ = true;
            }
            ++i;
        }
        // Closes from the innermost tag outwards, so "<b><i>x" ends as "<b><i>x</i></b>".
        while (!open_.empty()) {
            out += "</" + open_.back() + ">";
            open_.pop_back();
        }
        return out;
    }

    // Meaningful only after clean(), which sets the flag; tags and blanks alone leave it false.
    bool hasVisibleText() const { return visible_; }

private:
    // What to write for the tag "<inner>": itself when valid here, "" to drop it, or none to
    // show it as text.
    std::optional<std::string> acceptTag(std::string_view inner) {
        if (inner.empty()) return std::nullopt;
        const std::string whole = "<" + std::string(inner) + ">";
        // No tag name starts with a digit, so this can only be a timestamp tag such as
        // "<00:01:02.000>"; if it does not parse, it is shown as text.
        if (inner.front() >= '0' && inner.front() <= '9') {
            auto t = vttTimestamp(inner);
            if (!t) return std::nullopt;
            // Timestamps must lie inside the cue and rise; one that does not only loses its effect.
            if (*t <= start_ || *t >= end_ || (lastTimestamp_ && *t <= *lastTimestamp_)) return std::string();
            // Only a timestamp that is written out moves the mark, so a dropped one does not hold
            // back those after it.
            lastTimestamp_ = t;
            return whole;
        }
        if (inner.front() == '/') {
            std::string name(inner.substr(1));
            if (!isTagName(name)) return std::nullopt;
            // An end tag counts only for the innermost open tag. In "<b><i>x</b>" the "</b>" is
            // dropped, and clean() then closes both in the right order.
            if (!open_.empty() && open_.back() == name) {
                open_.pop_back();
                return whole;
            }
            // "</ruby>" may leave out the "</rt>" before it, so it closes both entries at once.
            if (name == "ruby" && open_.size() >= 2 && open_.back() == "rt" && open_[open_.size() - 2] == "ruby") {
                open_.resize(open_.size() - 2);
                return whole;
            }
            return std::string();  // a stray end tag
        }
        // Splits the tag into name, classes and annotation: "v.red Bob" gives "v", ".red" and
        // "Bob". For "v Bob" the rest starts with the blank, which leaves the classes empty.
        size_t nameEnd = inner.find_first_of(". \t");
        std::string name(inner.substr(0, nameEnd));
        if (!isTagName(name)) return std::nullopt;
        std::string_view rest = nameEnd == std::string_view::npos ? std::string_view() : inner.substr(nameEnd);
        size_t annotationAt = rest.find_first_of(" \t");
        std::string_view classes = rest.substr(0, annotationAt);
        std::string_view annotation =
            annotationAt == std::string_view::npos ? std::string_view() : rest.substr(annotationAt + 1);
        // The tag is copied as it stands, without escaping inside it, so one holding "&" or "<" is
        // refused and shown as text instead.
        if (classes.find_first_of("&<") != std::string_view::npos ||
            annotation.find_first_of("&<") != std::string_view::npos) {
            return std::nullopt;
        }
        // Refuses empty class names, as in "c..red" or "c.".
        if (classes.find("..") != std::string_view::npos || classes.ends_with('.')) return std::nullopt;
        const bool annotated = annotation.find_first_not_of(" \t") != std::string_view::npos;
        // "v" must carry an annotation (the speaker), "lang" may, and the others must not. This
        // keeps prose such as "<i am here>" as text rather than opening italics.
        if (name == "v" ? !annotated : (name != "lang" && annotated)) return std::nullopt;
        // Dropped, not shown: only the tag goes, while the text after it stays. As it is never put
        // on the open list, its "</rt>" is dropped as a stray too.
        if (name == "rt" && (open_.empty() || open_.back() != "ruby")) return std::string();
        if (name == "v" && std::find(open_.begin(), open_.end(), "v") != open_.end()) return std::string();
        // The list holds just the start tags that were written out; the end tag checks and the
        // closing loop in clean() depend on that.
        open_.push_back(name);
        return whole;
    }

    // Case matters here: "<B>" is no tag and is shown as text.
    static bool isTagName(std::string_view n) {
        return n == "b" || n == "i" || n == "u" || n == "c" || n == "v" || n == "lang" || n == "ruby" || n == "rt";
    }

    double start_, end_;
    std::optional<double> lastTimestamp_;
    std::vector<std::string> open_;
    bool visible_ = false;
};

// "start --> end [settings]" -> the two times.
std::optional<std::pair<double, double>> cueTimes(std::string_view line) {
    size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) return std::nullopt;
    // Takes the first word between blanks, so cue settings after the end time do not disturb its
    // parsing.
    auto word = [](std::string_view s) {
        size_t b = s.find_first_not_of(" \t");
        if (b == std::string_view::npos) return std::string_view();
        s.remove_prefix(b);
        return s.substr(0, s.find_first_of(" \t"));
    };
    auto start = vttTimestamp(word(line.substr(0, arrow)));
    auto end = vttTimestamp(word(line.substr(arrow + 3)));
    if (!start || !end) return std::nullopt;
    return std::pair{*start, *end};
}

}  // namespace

// Cuts the text into blocks at blank lines, passes on those without a timing line, and rebuilds
// each cue with cleaned text. Cues with unreadable times or no visible text are left out.
std::string toValidWebVtt(std::string_view vtt) {
    std::string text(vtt);
    // Must come before the split: with CRLF line ends a blank line would otherwise hold "\r" and
    // not separate blocks. The copy in text also backs the views in blocks.
    std::erase(text, '\r');
    std::vector<std::vector<std::string_view>> blocks{{}};
    for (std::string_view line : splitLines(text)) {
        if (line.empty()) {
            // A new block is started only after one with lines in it, so several blank lines in a
            // row count as one.
            if (!blocks.back().empty()) blocks.emplace_back();
        } else {
            blocks.back().push_back(line);
        }
    }
    if (blocks.back().empty()) blocks.pop_back();

    std::string out;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const auto& lines = blocks[b];
        auto timing = std::find_if(lines.begin(), lines.end(),
                                   [](std::string_view l) { return l.find("-->") != std::string_view::npos; });
        std::string block;
        // The first block is the header and is copied even if it holds an arrow; later blocks
        // without timing, such as notes and styles, are copied unchanged.
        if (b == 0 || timing == lines.end()) {
            for (auto l : lines) block.append(l).append("\n");
        } else {
            auto times = cueTimes(*timing);
            if (!times) continue;  // a cue a player would skip anyway
            std::string cueText;
            for (auto l = timing + 1; l != lines.end(); ++l)
                cueText.append(*l).append(l + 1 == lines.end() ? "" : "\n");
            CueTextCleaner cleaner(times->first, times->second);
            std::string cleaned = cleaner.clean(cueText);
            if (!cleaner.hasVisibleText()) continue;
            // The lines up to and including the timing, an identifier among them, are kept as they
            // were; only the text below is rewritten.
            for (auto l = lines.begin(); l != timing + 1; ++l) block.append(*l).append("\n");
            block += cleaned + "\n";
        }
        if (!out.empty()) out += "\n";
        out += block;
    }
    if (out.empty()) out = "WEBVTT\n";
    return out;
}

// Removes the drawing commands from Dialogue lines and drops a line that has no visible text left.
// Other lines pass unchanged, and the result ends with a newline only if the input did.
std::string withoutAssDrawings(std::string_view ass) {
    std::string out;
    auto lines = splitLines(ass);
    if (ass.ends_with('\n')) lines.pop_back();
    for (std::string_view line : lines) {
        if (!line.starts_with("Dialogue:")) {
            out.append(line).append("\n");
            continue;
        }
        // Text is the tenth field; it may itself hold commas.
        size_t at = 0;
        // Steps past nine commas, leaving at on the first character of the text field. A line with
        // fewer commas ends with npos and is copied as it is.
        for (int commas = 0; commas < 9 && at != std::string_view::npos; ++commas) {
            at = line.find(',', at);
            if (at != std::string_view::npos) ++at;
        }
        if (at == std::string_view::npos) {
            out.append(line).append("\n");
            continue;
        }
        std::string_view textField = line.substr(at);
        std::string kept;
        // Drawing mode starts off on each Dialogue line and does not carry over from the one
        // before.
        bool drawing = false, visible = false;
        for (size_t i = 0; i < textField.size();) {
            if (textField[i] == '{') {
                size_t close = textField.find('}', i);
                // An unclosed brace is treated as a block running to the end of the line.
                if (close == std::string_view::npos) close = textField.size() - 1;
                std::string_view block = textField.substr(i, close - i + 1);
                // \p<scale> switches drawing mode on (scale > 0) or off (0); \pos and \pbo are other tags.
                for (size_t p = block.find("\\p"); p != std::string_view::npos; p = block.find("\\p", p + 2)) {
                    size_t d = p + 2;
                    size_t digitsEnd = d;
                    while (digitsEnd < block.size() && block[digitsEnd] >= '0' && block[digitsEnd] <= '9') ++digitsEnd;
                    // Without digits after "\p" the mode stays as it was, which is how "\pos"
                    // passes by. With several in one block, the last decides.
                    if (digitsEnd > d)
                        drawing = block.substr(d, digitsEnd - d).find_first_not_of('0') != std::string_view::npos;
                }
                // Override blocks are kept even while drawing, since they may style the text that
                // follows: "{\p1}m 0 0 l 9 0{\p0}Hi" becomes "{\p1}{\p0}Hi".
                kept.append(block);
                i = close + 1;
                continue;
            }
            if (!drawing) {
                // \N, \n and \h are line breaks and a hard space, not text.
                if (textField[i] == '\\' && i + 1 < textField.size() &&
                    std::string_view("Nnh").find(textField[i + 1]) != std::string_view::npos) {
                    kept.append(textField.substr(i, 2));
                    i += 2;
                    continue;
                }
                if (textField[i] != ' ' && textField[i] != '\t') visible = true;
                kept += textField[i];
            }
            ++i;
        }
        if (!visible) continue;
        out.append(line.substr(0, at)).append(kept).append("\n");
    }
    if (!out.empty() && !ass.ends_with('\n')) out.pop_back();
    return out;
}

// A list of what can be written as text; picture subtitles such as "dvd_subtitle" are not on it
// and give false.
bool isTextSubtitleCodec(std::string_view codec) {
    static constexpr std::array<std::string_view, 18> kText{
        "subrip",     "srt",  "ass",      "ssa",     "webvtt", "mov_text", "text",    "microdvd", "subviewer",
        "subviewer1", "sami", "realtext", "jacosub", "mpl2",   "pjs",      "vplayer", "stl",      "eia_608",
    };
    return std::find(kText.begin(), kText.end(), codec) != kText.end();
}

namespace {

constexpr std::string_view kMatroskaWebVtt = "S_TEXT/WEBVTT";

bool isUnnamedWebVtt(const SubtitleStream& stream) {
    return (stream.codec.empty() || stream.codec == "unknown") && stream.containerCodec == kMatroskaWebVtt;
}

// The bytes of ffprobe's hex dump: lines "00000010: 2074 6861 ...  ascii", 16 bytes each.
std::string bytesOfHexDump(std::string_view dump) {
    std::string bytes;
    while (!dump.empty()) {
        std::string_view line = dump.substr(0, dump.find('\n'));
        dump.remove_prefix(std::min(dump.size(), line.size() + 1));
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        // Eight groups of two bytes, each group followed by a blank: 40 characters, then the text.
        std::string_view hex = line.substr(colon + 2, 40);
        int high = -1;
        for (char c : hex) {
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) continue;
            if (high < 0) {
                high = digit;
            } else {
                // Two digits make a byte, with blanks between groups skipped: "2074" gives 0x20
                // and 0x74, a blank and "t".
                bytes += static_cast<char>(high * 16 + digit);
                high = -1;
            }
        }
    }
    return bytes;
}

// Rounds to whole milliseconds before splitting, so 59.9996 becomes "00:01:00.000" and the seconds
// never show 60. Times before zero are raised to zero.
std::string vttTime(double seconds) {
    const auto ms = static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1000));
    return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

}  // namespace

bool convertibleToWebVtt(const SubtitleStream& stream) {
    return isTextSubtitleCodec(stream.codec) || isUnnamedWebVtt(stream);
}

Result<std::string> webVttFromPackets(std::string_view ffprobeJson, double origin) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(ffprobeJson, ec);
    if (ec || !doc.is_object()) return fail("ffprobe packets: not a JSON object");
    std::string vtt = "WEBVTT\n";
    const boost::json::value* packets = doc.as_object().if_contains("packets");
    // A listing without packets is a stream with no cues, not an error: the result is the bare
    // header.
    if (!packets || !packets->is_array()) return vtt;
    for (const auto& p : packets->as_array()) {
        if (!p.is_object()) continue;
        const auto& packet = p.as_object();
        auto text = [&](std::string_view key) {
            const boost::json::value* v = packet.if_contains(key);
            return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
        };
        auto start = scanFloat(text("pts_time"));
        auto duration = scanFloat(text("duration_time"));
        if (!start || !duration) continue;
        // A blank line would end the cue early: only the lines with text are kept.
        std::string cue;
        // Kept in a named string because the lines below are views into it.
        const std::string bytes = bytesOfHexDump(text("data"));
        for (std::string_view line : splitLines(bytes)) {
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
            cue.append(cue.empty() ? "" : "\n").append(line);
        }
        if (cue.empty()) continue;
        vtt += fmt::format("\n{} --> {}\n{}\n", vttTime(*start - origin), vttTime(*start + *duration - origin), cue);
    }
    return vtt;
}

Result<std::string> extractWebVtt(std::stop_token cancel, const std::string& inputPath, const SubtitleStream& stream,
                                  double origin) {
    // ffmpeg cannot decode a stream it has no codec for, but ffprobe can still dump its packets,
    // whose bytes are the cue text. Only this route uses origin.
    if (isUnnamedWebVtt(stream)) {
        ChildRun r = runChild({
            .program = FFprobePath(),
            .args = {"-v", "error", "-select_streams", std::to_string(stream.index), "-show_entries",
                     "packet=pts_time,duration_time,data", "-show_data", "-of", "json", toolPathArg(inputPath)},
            .stdoutMode = OutputMode::Capture,
            .stderrMode = ErrorOutputMode::Capture,
            .cancel = cancel,
            .stderrTailBytes = kErrorTailBytes,
        });
        if (!r.status) {
            const Error& cause = r.status.error();
            return fail(Error("ffprobe subtitles: " + cause.message() + ffmpegErrorTail(r.stderrText), cause));
        }
        auto vtt = webVttFromPackets(r.stdoutText, origin);
        if (!vtt) return vtt;
        return toValidWebVtt(*vtt);
    }
    // Shared by the ffmpeg runs below: the output arrives through the pipe as the result, and the
    // captured tail of standard error goes into the message on failure.
    auto run = [&](std::vector<std::string> args) -> Result<std::string> {
        args.insert(args.begin(), "-hide_banner");
        ChildRun r = runChild({
            .program = FFmpegPath(),
            .args = std::move(args),
            .stdoutMode = OutputMode::Capture,
            .stderrMode = ErrorOutputMode::Capture,
            .cancel = cancel,
            .stderrTailBytes = kErrorTailBytes,
        });
        if (!r.status) {
            const Error& cause = r.status.error();
            return fail(Error("ffmpeg subtitles: " + cause.message() + ffmpegErrorTail(r.stderrText), cause));
        }
        return std::move(r.stdoutText);
    };
    const std::string map = fmt::format("0:{}", stream.index);
    // These codecs need no look at the script, so one run converts them directly.
    if (stream.codec != "ass" && stream.codec != "ssa") {
        auto vtt = run({"-i", toolPathArg(inputPath), "-map", map, "-c:s", "webvtt", "-f", "webvtt", "pipe:1"});
        if (!vtt) return vtt;
        return toValidWebVtt(*vtt);
    }
    // Drawings can only be told apart in the script itself, before ffmpeg turns it into cues.
    auto script = run({"-i", toolPathArg(inputPath), "-map", map, "-c:s", "copy", "-f", "ass", "pipe:1"});
    if (!script) return script;
    auto cleanScript = TempFile::create(tempDir(), "vidmora-subtitles-", ".ass");
    if (!cleanScript) return fail(Error::wrap("ffmpeg subtitles: ", cleanScript.error()));
    if (auto written = writeWholeFile(cleanScript->path(), withoutAssDrawings(*script)); !written) {
        return fail(Error::wrap("ffmpeg subtitles: ", written.error()));
    }
    // The input is now the cleaned script with its single stream, so no -map is needed; the stream
    // index of the source would not apply to it.
    auto vtt = run({"-f", "ass", "-i", cleanScript->path(), "-c:s", "webvtt", "-f", "webvtt", "pipe:1"});
    if (!vtt) return vtt;
    return toValidWebVtt(*vtt);
}

}  // namespace vidmora::converter
