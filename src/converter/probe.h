#pragma once
// What the converter needs to know about a source, from one ffprobe run: its streams and how
// long it is. Only ffprobe's standard output is parsed; its standard error (warnings about a
// damaged or cut file) is kept for the error text alone.
#include "base/error.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vidmora::converter {

// A ratio as ffprobe writes it ("30000/1001", "16:15"); "0/0" and the like are not valid.
struct Rational {
    std::int64_t num = 0;
    std::int64_t den = 0;
    bool valid() const { return num > 0 && den > 0; }
    double value() const { return valid() ? static_cast<double>(num) / static_cast<double>(den) : 0.0; }
    friend bool operator==(const Rational&, const Rational&) = default;
};

struct VideoStream {
    int index = -1;
    std::string codec;
    std::string profile;  // as ffprobe names it: "High", "Main", "Constrained Baseline", "High 10"
    int level = -99;      // level_idc (40 for 4.0); -99 when unknown
    std::string pixelFormat;
    int refs = 0;              // reference frames the stream declares (H.264); 0 when unknown
    std::int64_t bitRate = 0;  // bits per second; 0 when the container does not say
    int width = 0;
    int height = 0;
    Rational sampleAspect;      // invalid when unknown (square pixels)
    Rational frameRate;         // r_frame_rate
    Rational averageFrameRate;  // avg_frame_rate
    std::string fieldOrder;     // "progressive", "tt", "bb", "tb", "bt", "unknown" or ""
    std::string colorTransfer;
    std::string colorPrimaries;
    std::string colorSpace;
    std::string colorRange;        // "tv", "pc" or ""
    int rotation = 0;              // degrees, from the display matrix
    bool attachedPicture = false;  // cover art, not the film
    bool isDefault = false;
    int reorderDepth = 0;  // has_b_frames: frames shown later than decoded (B-frames); 0 when none
};

struct AudioStream {
    int index = -1;
    std::string codec;
    int channels = 0;
    bool isDefault = false;
    std::string profile;  // "LC", "HE-AAC", ...
    int sampleRate = 0;
    std::string language;  // the container's tag ("eng", "ger"); "" when none
    std::string title;
    std::int64_t bitRate = 0;  // bits per second; 0 when the container does not say
    double startSeconds = std::numeric_limits<double>::quiet_NaN();  // its first time; NaN when not said
};

struct SubtitleStream {
    int index = -1;
    std::string codec;  // "unknown" when this ffmpeg has no codec for it
    // What the container calls it: the codec tag ("wvtt", "tx3g"), or for Matroska its codec
    // id ("S_TEXT/WEBVTT", filled in by probeSource only for streams ffmpeg cannot name).
    std::string containerCodec;
    std::string language;  // the container's tag; "" when none
    std::string title;
    bool isDefault = false;
    bool forced = false;
};

struct SourceInfo {
    // The container's duration, else the longest stream's; none when nothing says (a live
    // recording, raw H.264, a still picture).
    std::optional<double> durationSeconds;
    std::int64_t bitRate = 0;  // the container's, all streams together; 0 when unknown
    std::string formatName;    // ffprobe's: "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "mpegts", "h264"
    double startSeconds = 0;   // where the container's timeline begins (a TS: often 1.4)
    std::vector<VideoStream> video;
    std::vector<AudioStream> audio;
    std::vector<SubtitleStream> subtitles;
    // Not ffprobe's first look: how frames sampled across the file differ from the video's
    // first picture (copy_checks.h), filled in by the run when it may copy; "" otherwise.
    std::string pictureChange;
};

// The rate ffmpeg itself assumes for the stream (its av_guess_frame_rate): the real base
// rate, unless that is a timestamp artefact far above an average that looks like video.
Rational assumedFrameRate(const VideoStream& v);

// ffprobe -show_format -show_streams -of json output -> SourceInfo.
Result<SourceInfo> parseProbeOutput(std::string_view json);

// Matroska's codec ids of the streams ffprobe names "unknown", from what its demuxer says of
// them at the info log level ("Unknown/unsupported AVCodecID S_TEXT/WEBVTT."), in stream
// order; streamsCsv is the "index,codec_name" listing of the same run.
std::vector<std::pair<int, std::string>> unknownCodecIds(std::string_view streamsCsv, std::string_view log);

// Runs ffprobe once on the source. On failure the message carries ffprobe's complaint.
Result<SourceInfo> probeSource(const std::string& path);

// A leading floating-point number (blanks before it skipped, text after it ignored).
Result<double> scanFloat(std::string_view text);

}  // namespace vidmora::converter
