/*
 * Condenses the captured error output of ffmpeg or ffprobe into a short suffix for an error
 * message. Each line is first reduced to what a terminal would show, then dropped if it is banner
 * or statistics; lines that name a failure are preferred over the rest, and the last few are
 * joined. The lines are handled as views into the caller's text, which has to outlive the call.
 */
#include "converter/error_tail.h"

#include "base/trim.h"

#include <boost/algorithm/string/predicate.hpp>

#include <array>
#include <vector>

namespace vidmora::converter {

namespace {

// What a terminal shows of a line that was rewritten with carriage returns (progress
// statistics are, and a message printed after them shares their line).
std::string_view shownPart(std::string_view line) {
    // A trailing carriage return has nothing after it, so it is cut off and the search repeats:
    // "frame=1\rError\r" becomes "frame=1\rError", then "Error". This also strips the end of a
    // CRLF line.
    while (!line.empty()) {
        size_t cr = line.rfind('\r');
        if (cr == std::string_view::npos) return line;
        if (cr + 1 < line.size()) return line.substr(cr + 1);
        line.remove_suffix(line.size() - cr);
    }
    return line;
}

bool isNoise(std::string_view line) {
    std::string_view t = trimAsciiSpace(line);
    if (line.starts_with("ffmpeg version ") || line.starts_with("ffprobe version ")) return true;
    // The indent is tested on the untrimmed line, so a message that starts with "lib" in the first
    // column is kept.
    if (line.starts_with("  ") &&
        (t.starts_with("built with ") || t.starts_with("configuration:") || t.starts_with("lib")))
        return true;
    if (t.starts_with("frame=") || t.starts_with("size=") || t.starts_with("Last message repeated")) return true;
    if (t.starts_with("video:") && t.find("muxing overhead") != std::string_view::npos) return true;
    // Encoders' closing statistics ("[libx264 @ 0x...] frame I:12  Avg QP:..", "[aac @ ...] Qavg: ..").
    static constexpr std::array<std::string_view, 14> kStats{
        "] frame I:",
        "] frame P:",
        "] frame B:",
        "] mb I ",
        "] mb P ",
        "] mb B ",
        "] consecutive B-frames",
        "] 8x8 transform",
        "] coded y,",
        "] i16 v,h,dc,p",
        "] i8 v,h,dc",
        "] i4 v,h,dc",
        "] Weighted P-Frames",
        "] kb/s:",
    };
    for (auto s : kStats) {
        if (t.find(s) != std::string_view::npos) return true;
    }
    return t.find("] ref P L0:") != std::string_view::npos || t.find("] ref B L") != std::string_view::npos ||
           t.find("] Qavg:") != std::string_view::npos;
}

bool explainsFailure(std::string_view line) {
    // This closing line contains "failed" but gives no cause; counted as an explanation, it could
    // push out the lines that do.
    if (trimAsciiSpace(line) == "Conversion failed!") return false;
    static constexpr std::array<std::string_view, 21> kWords{
        "error",         "invalid",    "unknown",   "unrecognized", "not found", "no such",       "denied",
        "no space",      "failed",     "cannot",    "could not",    "unable",    "not supported", "unsupported",
        "not divisible", "disk quota", "read-only", "does not",     "incorrect", "too large",     "too many",
    };
    for (auto w : kWords) {
        if (boost::algorithm::icontains(line, w)) return true;
    }
    return false;
}

}  // namespace

std::string ffmpegErrorTail(std::string_view stderrText) {
    if (stderrText.empty()) return {};
    std::string_view text = trimAsciiSpace(stderrText);
    std::vector<std::string_view> kept, explaining;
    for (size_t start = 0; start <= text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = shownPart(text.substr(start, nl - start));
        start = nl + 1;
        if (isNoise(line)) continue;
        kept.push_back(line);
        // A message repeated in a row is listed once, even when other kept lines stood between its
        // copies, since the comparison is with the last explaining line.
        if (explainsFailure(line) && (explaining.empty() || explaining.back() != line)) explaining.push_back(line);
        if (text.empty()) break;
    }
    // With no explaining line, the remaining output has to serve. The end is what counts: of 7
    // lines, first is 2 and the last five are joined.
    const auto& chosen = explaining.empty() ? kept : explaining;
    size_t first = chosen.size() > 5 ? chosen.size() - 5 : 0;
    std::string tail = "\nLast ffmpeg output: ";
    for (size_t i = first; i < chosen.size(); ++i) {
        if (i > first) tail += " | ";
        tail += chosen[i];
    }
    return tail;
}

}  // namespace vidmora::converter
