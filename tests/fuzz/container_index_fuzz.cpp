// Any bytes as a Matroska or MP4 file: the index readers stay inside the data, never ask for
// more than their limit at once, and give sorted, finite times or nothing.
#include "check.h"
#include "fuzz_input.h"
#include "server/container_index.h"

#include <algorithm>
#include <cmath>

using namespace vidmora::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool matroska = (data[0] & 1) == 0;
    const int ordinal = data[1] % 4;
    const std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);
    const ReadAt read = [&](std::uint64_t offset, std::size_t length) {
        FUZZ_CHECK(length <= kIndexPartLimit);
        if (offset >= file.size()) return std::string();
        return std::string(file.substr(offset, length));
    };
    const auto times =
        matroska ? matroskaCueTimes(read, file.size(), ordinal) : mp4SyncSampleTimes(read, file.size(), ordinal);
    if (times) {
        FUZZ_CHECK(!times->empty());
        FUZZ_CHECK(std::is_sorted(times->begin(), times->end()));
        FUZZ_CHECK(std::all_of(times->begin(), times->end(), [](double t) { return std::isfinite(t); }));
    }
    return 0;
}
