#pragma once
// Key frames from a container's own index, read with a few small reads instead of a scan of
// every packet: Matroska's Cues and MP4's sync sample table. Both readers take any bytes:
// sizes are checked against the data and the limits below, nothing is allocated beyond them,
// and anything they cannot trust gives nullopt, for the caller to scan instead.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vidmora::server {

// Up to `length` bytes at `offset`: fewer only at the end of the data, none after it.
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t length)>;

// The most either reader loads into memory for one element or box (a two-hour film's Cues
// or sample tables are a few megabytes).
inline constexpr std::size_t kIndexPartLimit = std::size_t{64} << 20;

// The CueTimes of the `videoOrdinal`-th video track (0 for the first), in seconds.
std::optional<std::vector<double>> matroskaCueTimes(const ReadAt& read, std::uint64_t size, int videoOrdinal);

// The presentation times of the sync samples of track `trackOrdinal` (the stream index
// ffmpeg gives it: traks in file order), in seconds on the timeline ffmpeg reports: edit
// list applied. Every sample when the track has no sync sample table.
std::optional<std::vector<double>> mp4SyncSampleTimes(const ReadAt& read, std::uint64_t size, int trackOrdinal);

// Reads of an open file descriptor (pread, retried after signals).
ReadAt readerOf(int fd);

}  // namespace vidmora::server
