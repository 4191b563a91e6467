/*
 * Finds key frame times in two independent ways. The scan takes a slot, runs ffprobe beside a
 * deadline thread and parses the captured text once both have ended. The index route wraps the
 * caller's descriptor in a positioned reader and hands it to the Matroska or MP4 index code,
 * picked by the probed format name. Neither route falls back to the other here, so a caller has to
 * choose the next step on nullopt.
 */
#include "server/keyframes.h"

#include "base/process.h"
#include "base/trim.h"
#include "converter/bin.h"
#include "converter/file_names.h"
#include "server/container_index.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <stop_token>
#include <thread>

namespace vidmora::server {

std::vector<double> parseKeyframeScan(std::string_view csv) {
    std::vector<double> times;
    while (!csv.empty()) {
        const std::string_view line = csv.substr(0, csv.find('\n'));
        // The last line may lack a line feed; its size + 1 would then pass the end, which
        // remove_prefix does not allow, hence the min.
        csv.remove_prefix(std::min(csv.size(), line.size() + 1));
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) continue;
        const std::string_view flags = line.substr(comma + 1);
        if (flags.empty() || flags.front() != 'K') continue;
        double t = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + comma, t);
        // The number must fill the whole field: "3.5,K__" gives 3.5, while "N/A,K__" fails to
        // parse and is skipped.
        if (ec != std::errc() || end != line.data() + comma) continue;
        times.push_back(t);
    }
    return times;
}

namespace {

// A scan reads the whole file: a few at a time, in the background's share of the CPU, and
// never for ever (a two-hour film on a hard disk takes seconds to a minute).
constexpr std::ptrdiff_t kScansAtOnce = 2;
constexpr auto kScanLimit = std::chrono::minutes(3);
constexpr int kScanNiceness = 10;

// Never deleted, so a scan still running at process exit does not release into a destroyed
// semaphore.
std::counting_semaphore<kScansAtOnce>& scanSlots() {
    static auto* slots = new std::counting_semaphore<kScansAtOnce>(kScansAtOnce);
    return *slots;
}

}  // namespace

Result<std::vector<double>> scanKeyframes(const std::string& path, int streamIndex) {
    scanSlots().acquire();
    struct Release {
        ~Release() { scanSlots().release(); }
    } release;
    std::stop_source kill;
    std::atomic<bool> late = false;
    ChildRun run;
    {
        // The predicate stays false, so only the time limit or a stop request ends the wait.
        // Leaving the block requests that stop and joins the thread, so `late` is settled before
        // it is read below.
        std::jthread deadline([&](const std::stop_token& done) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait_for(lock, done, kScanLimit, [] { return false; });
            if (done.stop_requested()) return;
            late = true;
            kill.request_stop();
        });
        run = runChild({
            .program = converter::FFprobePath(),
            .args = {"-v", "error", "-select_streams", std::to_string(streamIndex), "-show_entries",
                     "packet=pts_time,flags", "-of", "csv=p=0", converter::toolPathArg(path)},
            .stdoutMode = OutputMode::Capture,
            .stderrMode = ErrorOutputMode::Capture,
            .cancel = kill.get_token(),
            .stderrTailBytes = std::size_t{16} * 1024,
            .niceness = kScanNiceness,
        });
    }
    // Tested before the status, since a child killed at the deadline may also report a failure,
    // which would hide the real cause.
    if (late) return fail("key frame scan: took longer than three minutes");
    if (!run.status) {
        const std::string said(trimAsciiSpace(run.stderrText));
        return fail(Error(
            fmt::format("key frame scan: {}{}", run.status.error().message(), said.empty() ? "" : " (" + said + ")"),
            run.status.error()));
    }
    return parseKeyframeScan(run.stdoutText);
}

// The reader borrows fd, which must stay open as long as the reader is used. It returns fewer
// bytes than asked at the end of the file or on a read error, without telling which.
ReadAt readerOf(int fd) {
    return [fd](std::uint64_t offset, std::size_t length) {
        std::string out;
        while (out.size() < length) {
            char buffer[65536];
            const std::size_t want = std::min(sizeof buffer, length - out.size());
            const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(offset + out.size()));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    };
}

std::optional<std::vector<double>> indexedKeyframes(int fd, const converter::SourceInfo& source,
                                                    const converter::VideoStream& video) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (source.formatName.starts_with("matroska")) {
        // Matroska is asked by position among the real video streams, cover pictures left out:
        // with video at indexes 0 and 2 and audio at 1, stream 2 has ordinal 1. MP4 takes the
        // stream index itself.
        int ordinal = 0;
        for (const auto& v : source.video)
            if (v.index < video.index && !v.attachedPicture) ++ordinal;
        return matroskaCueTimes(readerOf(fd), size, ordinal);
    }
    if (source.formatName.starts_with("mov,")) return mp4SyncSampleTimes(readerOf(fd), size, video.index);
    return std::nullopt;
}

}  // namespace vidmora::server
