#pragma once
// A text subtitle stream as WebVTT that a strict parser and a browser's <track> accept.
// ffmpeg's WebVTT encoder copies cue text through as it is: "&", "<" and ">" of SRT or tx3g
// text reach the file unescaped (a browser then drops everything after a "<"), and the
// drawing commands of ASS scripts come out as text. These mend that around ffmpeg.
#include "base/error.h"
#include "converter/probe.h"

#include <stop_token>
#include <string>
#include <string_view>

namespace vidmora::converter {

// Cue text made valid: "&", "<" and ">" escaped, except WebVTT's own tags (b, i, u, c, v,
// lang, ruby, rt and timestamps inside the cue), which are kept and closed where left open,
// and character references. Cues left with no text are dropped; the rest is kept as it is.
std::string toValidWebVtt(std::string_view vtt);

// An ASS/SSA script without its drawings: the text of an event in drawing mode ({\p1} up
// to {\p0}) is removed, and events left with no text go.
std::string withoutAssDrawings(std::string_view ass);

// The WebVTT text of one text subtitle stream of the source. Cancelling cancel kills ffmpeg.
Result<std::string> extractWebVtt(std::stop_token cancel, const std::string& inputPath, const SubtitleStream& stream);

}  // namespace vidmora::converter
