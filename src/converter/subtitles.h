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

// Subtitle codecs ffmpeg decodes to text (and so can write as WebVTT).
bool isTextSubtitleCodec(std::string_view codec);

// Whether the stream can become WebVTT: a text codec ffmpeg decodes, or WebVTT that this
// ffmpeg cannot name but reads packet by packet (Matroska's S_TEXT/WEBVTT before ffmpeg 6).
bool convertibleToWebVtt(const SubtitleStream& stream);

// Matroska's S_TEXT/WEBVTT cues from ffprobe's packets (JSON with pts_time, duration_time and
// the hex dump of -show_data): each packet is one cue's text. Times count from `origin`, the
// source's start, as ffmpeg's output does.
Result<std::string> webVttFromPackets(std::string_view ffprobeJson, double origin);

// The WebVTT text of one subtitle stream of the source that convertibleToWebVtt accepts;
// `origin` is where the source's timeline begins. Cancelling `cancel` kills ffmpeg or ffprobe.
Result<std::string> extractWebVtt(std::stop_token cancel, const std::string& inputPath, const SubtitleStream& stream,
                                  double origin = 0);

}  // namespace vidmora::converter
