#pragma once
// The conversion engine: probing a source with ffprobe, adapting it to the preset's target,
// converting it to MP4 with ffmpeg while following its progress file, and writing its first
// text subtitle stream as WebVTT. Results are written under temporary names in the output
// folder and renamed on success, so a failed or cancelled run leaves nothing new behind.
#include "base/error.h"
#include "converter/adapt.h"
#include "converter/error_tail.h"
#include "converter/output_names.h"
#include "converter/preset.h"
#include "converter/watcher.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::converter {

// ---- Output folder ----

// Creates dir and its missing parents with mode 0755 (umask applies); an existing folder is fine.
Result<void> EnsureOutputDir(const std::string& dir);

// ---- Conversion run ----

struct ConvertOutput {
    std::string videoPath;
    std::string vttPath;  // empty when no subtitle file was written
};

// What a run measured about itself, for benchmarks.
struct RunStats {
    WatcherStats watcher;
    std::chrono::nanoseconds probeTime{0};      // ffprobe, before ffmpeg starts
    std::chrono::nanoseconds copyCheckTime{0};  // the fast path's look across the file (copy_checks.h); 0 without
    std::vector<std::string> ffmpegArgs;        // the conversion's final arguments
};

struct ConvertOptions {
    // Allowed: a source whose video already fits the preset's target is copied (fit.h).
    StreamCopy streamCopy = StreamCopy::Allowed;
    RunStats* stats = nullptr;  // filled in when given
};

// Converts inputPath into names.videoPath() and, when the source has a text subtitle stream,
// writes names.vttPath(); both are written under hidden names and take their real ones at the
// end by commitResults, so the output names the files really written. onProgress (may be
// empty) gets each new percentage from the watcher thread, then 100 from the calling thread
// once ffmpeg has succeeded. Cancelling cancel kills ffmpeg and fails the run. names.dir must
// exist.
Result<ConvertOutput> convertToMP4(std::stop_token cancel, const std::string& inputPath, const OutputNames& names,
                                   const Preset& preset, const ProgressCallback& onProgress,
                                   const ConvertOptions& options = {});
// The same into outputDir (empty: beside the source), with the names chooseOutputNames gives.
Result<ConvertOutput> convertToMP4(std::stop_token cancel, const std::string& inputPath, const std::string& outputDir,
                                   const Preset& preset, const ProgressCallback& onProgress,
                                   const ConvertOptions& options = {});

// The ffmpeg arguments of a run, the one place that knows the order of the preset's groups:
// the preset's InputArgs, the input, the progress file, the adaptation's maps, the filter
// chain (the adaptation's, then the preset's EncoderFilters), the preset's VideoArgs, the
// adaptation's output arguments and rate limits (left out when the VideoArgs set their own
// -maxrate), the AudioArgs, the MuxArgs, then the output. A copied stream gets "-c:v copy" or
// "-c:a copy" in place of its group (and a copied video no InputArgs and no filters: nothing
// is encoded).
std::vector<std::string> conversionArgs(const std::string& inputPath, const std::string& progressPath,
                                        const Preset& preset, const Adaptation& adaptation,
                                        const std::string& videoPath);
// Every progress file's name begins with this, so a leftover one can be recognised.
inline constexpr std::string_view kProgressFilePrefix = "vantrel-ffmpeg-progress-";

}  // namespace vidmora::converter
