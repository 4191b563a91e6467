#include "server/keyframes.h"

#include "base/process.h"
#include "base/trim.h"
#include "converter/bin.h"
#include "converter/file_names.h"

#include <fmt/format.h>

#include <charconv>

namespace vidmora::server {

std::vector<double> parseKeyframeScan(std::string_view csv) {
    std::vector<double> times;
    while (!csv.empty()) {
        const std::string_view line = csv.substr(0, csv.find('\n'));
        csv.remove_prefix(std::min(csv.size(), line.size() + 1));
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) continue;
        const std::string_view flags = line.substr(comma + 1);
        if (flags.empty() || flags.front() != 'K') continue;
        double t = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + comma, t);
        if (ec != std::errc() || end != line.data() + comma) continue;
        times.push_back(t);
    }
    return times;
}

Result<std::vector<double>> scanKeyframes(const std::string& path, int streamIndex) {
    ChildRun run = runChild({
        .program = converter::FFprobePath(),
        .args = {"-v", "error", "-select_streams", std::to_string(streamIndex), "-show_entries",
                 "packet=pts_time,flags", "-of", "csv=p=0", converter::toolPathArg(path)},
        .stdoutMode = OutputMode::Capture,
        .stderrMode = ErrorOutputMode::Capture,
        .stderrTailBytes = std::size_t{16} * 1024,
    });
    if (!run.status) {
        const std::string said(trimAsciiSpace(run.stderrText));
        return fail(Error(
            fmt::format("key frame scan: {}{}", run.status.error().message(), said.empty() ? "" : " (" + said + ")"),
            run.status.error()));
    }
    return parseKeyframeScan(run.stdoutText);
}

std::optional<std::vector<double>> indexedKeyframes(int, const converter::SourceInfo&, const converter::VideoStream&) {
    return std::nullopt;
}

}  // namespace vidmora::server
