#pragma once
// Small videos made at test time by Debian's tools, one for each way a file's key frames and
// timeline can trip a streamer. Each is made on first use (a second or two) and kept for
// the rest of the test program.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::server::test {

struct StreamSource {
    std::string_view name;       // file name, also the test's name
    std::string_view keyframes;  // what the container gives: "index" or "scan"
    friend void PrintTo(const StreamSource& s, std::ostream* os) { *os << s.name; }
};

// irregular.mkv    H.264 from mkvmerge, key frames 0.8 to 4.3 s apart, AAC
// bframes.mp4      H.264 with B-frames (an edit list), two-second GOPs, AAC
// delayed.mp4      bframes.mp4 with its video half a second late (an empty edit)
// intra.mp4        every frame a key frame: no sync sample table
// offset.ts        MPEG-TS whose times begin at 31.4 s
// onekey.mp4       one key frame for five seconds
// opengop.mkv      open-GOP HEVC from x265 (CRA pictures), AAC
// opengop.mp4      the same in MP4, tagged hvc1
// nocues.mkv       irregular.mkv without its Cues
const std::vector<StreamSource>& streamSources();

// Also to be had from streamSourcePath, for the endpoints:
// film.mkv   H.264, AC-3 "Deutsch" (ger), AAC (eng, default), SubRip (eng), eight seconds
// shortsound.mkv  H.264 for eight seconds, AAC for five
// sound.mp4  AAC alone

// The source's path, made now if it was not yet; throws when a tool fails.
std::string streamSourcePath(std::string_view name);

// Runs ffmpeg (-v error -y first); throws with its complaint on failure.
void runFfmpeg(std::vector<std::string> args);

// The video's key frames by a packet scan of ffprobe, independent of the code under test.
std::vector<double> scannedKeyframes(const std::string& path);

}  // namespace vidmora::server::test
