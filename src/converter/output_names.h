#pragma once
// The one rule for naming a conversion's results. A result never replaces a file: not the
// source, not a person's own file, not another result; and a .vtt only ever sits beside its
// own video, so both files of a result share one stem that was free for both.
#include "base/error.h"
#include "base/temp_file.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vidmora::converter {

struct OutputNames {
    std::string dir;
    std::string base;  // the source's name without its extension, perhaps with "_converted"
    int number = 1;    // 1: "<base>"; n: "<base> (n)"

    std::string stem() const;
    std::string videoPath() const;
    std::string vttPath() const;
    bool operator==(const OutputNames&) const = default;
};

// The folder a source's results go to: outputDir, or the source's own when it is empty; cleaned.
std::string outputFolderFor(std::string_view inputPath, std::string_view outputDir);

// Whether another result has been promised this stem in this folder (a queue's other items,
// the earlier files of one command).
using StemReserved = std::function<bool(const OutputNames& candidate)>;

inline constexpr int kMaxNumber = 9999;

// The names for a source: in outputFolderFor's folder, the stem `base` (empty: the source's
// name without its extension), with "_converted" when the MP4 would be the source itself
// (same path, or the same file through a link or a case-insensitive file system); then, when
// <stem>.mp4 or <stem>.vtt exists or is reserved, the first free "<stem> (2)", "<stem> (3)", ...
Result<OutputNames> chooseOutputNames(const std::string& inputPath, const std::string& outputDir,
                                      const std::string& base = {}, const StemReserved& reserved = {});

// From `from` on, the first number whose two names no file holds and none has reserved.
Result<OutputNames> firstFreeNames(OutputNames from, const StemReserved& reserved = {});

struct Committed {
    OutputNames names;
    bool subtitles = false;  // the .vtt took its name beside the video
};

// Gives a finished run's files their names, never over an existing file: the MP4 first, at
// the first stem from `names` on whose .vtt is free too, then the .vtt under the stem the MP4
// got. When another program took a name meanwhile, the next free stem is taken, so the two
// still share one. A .vtt that cannot be placed is dropped (logged), the video kept.
Result<Committed> commitResults(PendingFile& video, std::optional<PendingFile>& subtitles, const OutputNames& names);

}  // namespace vidmora::converter
