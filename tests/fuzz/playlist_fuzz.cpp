// The playlist parameters as a query may bring them (plan, codec lists, audio track) against
// a file of several streams, and key frames anywhere: a plan the rule chooses is always one
// the file allows, an allowed plan names streams of the right kind, and cuts tile the
// timeline from the first key frame to the end.
#include "check.h"
#include "fuzz_input.h"
#include "server/cut_list.h"
#include "server/stream_index.h"

#include <charconv>
#include <cmath>

using namespace vidmora::server;

namespace {

StreamIndex sample() {
    StreamIndex index;
    auto video = [](int i, const char* codec, bool picture) {
        vidmora::converter::VideoStream v;
        v.index = i;
        v.codec = codec;
        v.attachedPicture = picture;
        return v;
    };
    auto audio = [](int i, const char* codec, bool isDefault) {
        vidmora::converter::AudioStream a;
        a.index = i;
        a.codec = codec;
        a.isDefault = isDefault;
        return a;
    };
    index.source.video = {video(0, "mjpeg", true), video(1, "hevc", false), video(4, "h264", false)};
    index.source.audio = {audio(2, "ac3", false), audio(3, "aac", true), audio(5, "dts", false)};
    return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const StreamIndex index = sample();
    vidmora::fuzz::Input input(data, size);
    const std::string_view token = input.line();
    const std::vector<std::string> videoCodecs = parseCodecList(input.line());
    const std::vector<std::string> audioCodecs = parseCodecList(input.line());
    const std::string_view trackText = input.line();

    for (const auto& c : videoCodecs) FUZZ_CHECK(!c.empty() && c.find(',') == std::string::npos);
    if (auto plan = parsePlanToken(token)) {
        FUZZ_CHECK(planToken(*plan) == token);
        if (!planProblem(index, *plan)) {
            FUZZ_CHECK(plan->video == 1);
            FUZZ_CHECK(plan->audio == -1 || plan->audio == 2 || plan->audio == 3 ||
                       (plan->audio == 5 && !plan->copyAudio));
        }
    }
    std::optional<int> track;
    int n = 0;
    if (std::from_chars(trackText.data(), trackText.data() + trackText.size(), n).ec == std::errc()) track = n;
    if (auto chosen = choosePlan(index, videoCodecs, audioCodecs, track)) {
        FUZZ_CHECK(!planProblem(index, *chosen));
        FUZZ_CHECK(parsePlanToken(planToken(*chosen)) == *chosen);
    }

    // The rest: key frames, each from two bytes, over ten hours; the end from two more.
    std::vector<double> keyframes;
    const std::string_view rest = input.rest();
    for (std::size_t i = 0; i + 1 < rest.size() && keyframes.size() < 4096; i += 2)
        keyframes.push_back(
            (static_cast<unsigned char>(rest[i]) * 256 + static_cast<unsigned char>(rest[i + 1])) * 0.55 - 3);
    if (keyframes.empty()) return 0;
    const double end = keyframes.back() + 10;
    keyframes.pop_back();
    const CutList cuts = cutAtKeyframes(keyframes, end);
    if (cuts.empty()) return 0;
    long long micros = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        FUZZ_CHECK(cuts[i].duration > 0);
        if (i + 1 < cuts.size()) {
            FUZZ_CHECK(cuts[i].duration >= kShortestSegmentSeconds - 1e-6);
            FUZZ_CHECK(std::abs(cuts[i].start + cuts[i].duration - cuts[i + 1].start) < 1e-6);
        }
        micros += std::llround(cuts[i].duration * 1e6);
    }
    FUZZ_CHECK(std::abs(cuts.back().start + cuts.back().duration - end) < 1e-6);
    FUZZ_CHECK(micros == std::llround((end - cuts.front().start) * 1e6));
    return 0;
}
