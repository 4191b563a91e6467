// The key frames and cut lists of real files, made here by ffmpeg, x265 and mkvmerge, checked
// against ffprobe's own packet scan.
#include "server/stream_index.h"

#include "server/container_index.h"
#include "server/cut_list.h"
#include "server/keyframes.h"
#include "stream_sources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace vidmora::server {
namespace {

using test::StreamSource;

// Opens sample files the way the server does, as a name inside a media folder, and compares the
// stream index built for each with key frame times scanned from its packets. The one parameterised
// test first checks where the key frames came from, then walks the cut list to show that segments
// start on scanned key frames, join without gaps and reach the end of the file. A file that cannot
// be opened throws, which fails the test.
MediaFile open(const std::string& path) {
    const std::filesystem::path p(path);
    auto file = openMediaFile(Config{.MediaFolder = p.parent_path().string()}, p.filename().string());
    if (!file) throw std::runtime_error("open " + path + ": " + file.error().message);
    return std::move(*file);
}

// The default of a microsecond absorbs rounding between two ways of computing the same time; it is
// far shorter than a frame.
bool near(double a, double b, double within = 1e-6) { return std::abs(a - b) <= within; }

bool contains(const std::vector<double>& times, double t) {
    return std::any_of(times.begin(), times.end(), [t](double k) { return near(k, t); });
}

class StreamSourceTest : public ::testing::TestWithParam<StreamSource> {};

TEST_P(StreamSourceTest, IndexAgreesWithTheScanAndCutsStartOnKeyFrames) {
    const std::string path = test::streamSourcePath(GetParam().name);
    const std::vector<double> scanned = test::scannedKeyframes(path);
    ASSERT_FALSE(scanned.empty());
    const MediaFile file = open(path);

    auto index = streamIndexFor(file);
    ASSERT_TRUE(index) << index.error().message();
    const StreamIndex& s = **index;
    EXPECT_EQ(s.keyframesFrom, GetParam().keyframes);
    const converter::VideoStream* video = mainVideo(s.source);
    ASSERT_NE(video, nullptr);

    // A file with a usable index must yield the scan's key frames in number and order. For the
    // others the index reader has to report failure, since streamIndexFor took the times from
    // elsewhere.
    if (GetParam().keyframes == "index") {
        auto fromIndex = indexedKeyframes(file.fd->get(), s.source, *video);
        ASSERT_TRUE(fromIndex);
        ASSERT_EQ(fromIndex->size(), scanned.size());
        for (std::size_t i = 0; i < scanned.size(); ++i)
            EXPECT_TRUE(near((*fromIndex)[i], scanned[i])) << i << ": " << (*fromIndex)[i] << " vs " << scanned[i];
    } else {
        EXPECT_FALSE(indexedKeyframes(file.fd->get(), s.source, *video));
    }

    ASSERT_FALSE(s.cuts.empty());
    EXPECT_TRUE(near(s.cuts.front().start, scanned.front()));
    const double end = s.source.startSeconds + *s.source.durationSeconds;
    double sum = 0;
    for (std::size_t n = 0; n < s.cuts.size(); ++n) {
        const Cut& cut = s.cuts[n];
        EXPECT_TRUE(contains(scanned, cut.start)) << "segment " << n << " starts at " << cut.start;
        // The last segment takes whatever is left, so it may be shorter than the minimum and has
        // no successor to meet.
        if (n + 1 < s.cuts.size()) {
            EXPECT_GE(cut.duration, kShortestSegmentSeconds) << n;
            EXPECT_TRUE(near(cut.start + cut.duration, s.cuts[n + 1].start)) << n;
        }
        sum += cut.duration;
    }
    EXPECT_TRUE(near(s.cuts.back().start + s.cuts.back().duration, end));
    // The playlist's timeline is the file's from its first picture on, to within a frame.
    const double late = s.cuts.front().start - s.source.startSeconds;
    EXPECT_TRUE(near(sum + late, *s.source.durationSeconds, 1.0 / 25 + 1e-6))
        << sum << " + " << late << " vs " << *s.source.durationSeconds;
}

INSTANTIATE_TEST_SUITE_P(Sources, StreamSourceTest, ::testing::ValuesIn(test::streamSources()), [](const auto& p) {
    // GoogleTest accepts only letters, digits and underscores here, so film.mkv becomes film_mkv.
    // The cast matters because isalnum is undefined for negative char values.
    std::string name(p.param.name);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

}  // namespace
}  // namespace vidmora::server
