#pragma once
// The conversion engine: probing a source with ffprobe, converting it to MP4 with ffmpeg
// while following its progress file, and writing its first subtitle stream as WebVTT.
#include "base/error.h"
#include "converter/preset.h"
#include "converter/watcher.h"

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::converter {

// ---- Probing ----

// Length of the source in seconds, as ffprobe reports it (zero and negative values as they are).
Result<double> GetDuration(const std::string& path);
// Whether the source has at least one subtitle stream.
Result<bool> HasSubtitles(const std::string& path);

// ffprobe's combined output for the duration probe -> seconds.
Result<double> parseDurationOutput(std::string_view output);
// A leading floating-point number (blanks before it skipped, text after it ignored).
Result<double> scanFloat(std::string_view text);

// ---- Subtitles ----

// Writes the first subtitle stream of inputPath to vttPath (replacing it). Cancelling ctx
// kills ffmpeg.
Result<void> extractSubtitlesToVTT(std::stop_token ctx, const std::string& inputPath, const std::string& vttPath);

// ---- Output folder ----

// Creates dir and its missing parents with mode 0755 (umask applies); an existing folder is fine.
Result<void> EnsureOutputDir(const std::string& dir);

// ---- Conversion run ----

struct ConvertOutput {
    std::string videoPath;
    std::string vttPath;  // empty when no subtitle file was written
};

// Converts inputPath into outputDir/base.mp4 (base "" = the source's name without extension)
// and, when the source has subtitles, writes outputDir/base.vtt. Never overwrites the
// source: base then gains "_converted". onProgress (may be empty) gets each new percentage
// from the watcher thread, then 100 from the calling thread once ffmpeg has succeeded.
// Cancelling ctx kills ffmpeg and fails the run. outputDir must exist.
Result<ConvertOutput> ConvertToMP4WithBase(std::stop_token ctx, const std::string& inputPath,
                                           const std::string& outputDir, const std::string& base,
                                           const Preset& preset, const ProgressCallback& onProgress);

// What a run measured about itself, for benchmarks.
struct RunStats {
    WatcherStats watcher;
};
Result<ConvertOutput> convertToMP4(std::stop_token ctx, const std::string& inputPath, const std::string& outputDir,
                                   const std::string& base, const Preset& preset, const ProgressCallback& onProgress,
                                   RunStats* stats);

struct OutputPaths {
    std::string base;
    std::string videoPath;
    std::string vttPath;
};
// The result paths, with "_converted" added to base when the MP4 would be the source itself
// (same path, or the same file through a link or a case-insensitive file system).
Result<OutputPaths> decideOutputPaths(const std::string& inputPath, const std::string& outputDir, std::string base);

// The ffmpeg arguments of a run.
std::vector<std::string> conversionArgs(const std::string& inputPath, const std::string& progressPath,
                                        const Preset& preset, const std::string& videoPath);

// "" for empty stderr; else "\nLast ffmpeg output: " and its last 5 lines (trimmed text)
// joined with " | ".
std::string ffmpegErrorTail(std::string_view stderrText);

// Where progress files go: $TMPDIR, else /tmp.
std::string tempDir();

}  // namespace vidmora::converter
