// What the engine reads from ffmpeg/ffprobe and writes for them, in a process whose C locale
// writes a decimal comma (the window's, on a German or French desktop).
#include "base/json_wire.h"
#include "converter/adapt.h"
#include "converter/conversion.h"
#include "converter/copy_checks.h"
#include "converter/preset.h"
#include "converter/probe.h"
#include "converter/subtitles.h"
#include "converter/time_left.h"
#include "converter/watcher.h"
#include "support/decimal_comma_locale.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace conv = vidmora::converter;
using vidmora::testsupport::DecimalCommaLocale;

namespace {

// Both a missing option and one with nothing after it give a readable placeholder, so the
// comparison fails with a message instead of reading past the end. With several occurrences the
// first one counts.
std::string valueAfter(const std::vector<std::string>& args, std::string_view option) {
    auto at = std::find(args.begin(), args.end(), option);
    return at == args.end() || at + 1 == args.end() ? "(no " + std::string(option) + ")" : *(at + 1);
}

// Callers spell out T, as in orError<double>: a lambda is not a std::function, so T could not be
// deduced from the second argument. An error becomes plain text that matches no expected value and
// shows up in the failure message.
template <typename T>
std::string orError(const vidmora::Result<T>& r, const std::function<std::string(const T&)>& show) {
    return r ? show(*r) : "error: " + r.error().message();
}

// Serves as input and as expected output, so the time without hours, the cue setting and the
// inline time must all come through unchanged.
const std::string kCues =
    "WEBVTT\n\n00:01.500 --> 01:02:03.250 align:start\nHallo <00:00:02.000>Welt\n\n"
    "00:00:04.125 --> 00:00:05.000\nzwei\n";

// The times and the bit rate are JSON strings, which the parser has to turn into numbers itself.
// The two durations differ on purpose of the check: the expected 12.345 is the container's, not
// the stream's 12.3.
const std::string kProbe = R"({"format": {"duration": "12.345000", "start_time": "1.400000", "bit_rate": "800000"},
    "streams": [{"index": 0, "codec_type": "video", "codec_name": "h264", "width": 1920, "height": 1080,
                 "r_frame_rate": "60000/1001", "avg_frame_rate": "60000/1001", "duration": "12.300000"}]})";

}  // namespace

class DecimalComma : public DecimalCommaLocale {};

// Each case holds a callable rather than a finished value, so the work happens inside the loop,
// where an exception can be caught and tied to its case.
TEST_P(DecimalComma, NumbersForMachinesKeepTheirPoint) {
    struct Case {
        const char* what;
        std::function<std::string()> got;
        std::string want;
    } cases[] = {
        {"WebVTT cue and inline times", [] { return conv::toValidWebVtt(kCues); }, kCues},
        {"cues rebuilt from a packet dump",
         [] {
             // The packet starts at 1.5 s and the second argument takes 0.5 s off, so the cue runs
             // from 1.000 to 1.250. The bytes 6a 61 in the dump are the text "ja".
             auto vtt = conv::webVttFromPackets(
                 R"({"packets": [{"pts_time": "1.500000", "duration_time": "0.250000",
                                  "data": "\n00000000: 6a61                                     ja\n"}]})",
                 0.5);
             return orError<std::string>(vtt, [](const std::string& s) { return s; });
         },
         "WEBVTT\n\n00:00:01.000 --> 00:00:01.250\nja\n"},
        {"a duration", [] { return orError<double>(conv::scanFloat(" 734.558000"), fmt::to_string<double>); },
         "734.558"},
        {"ffprobe's durations, start and rates",
         [] {
             // The rate arrives as a fraction: 60000/1001 is 59.94006 to five places.
             return orError<conv::SourceInfo>(conv::parseProbeOutput(kProbe), [](const conv::SourceInfo& s) {
                 return fmt::format("{} {} {:.5f}", s.durationSeconds.value_or(-1), s.startSeconds,
                                    conv::assumedFrameRate(s.video.at(0)).value());
             });
         },
         "12.345 1.4 59.94006"},
        {"ffmpeg's progress",
         [] {
             // Despite its name, out_time_ms counts microseconds: 1500000 of the 4e6 total is 37.5
             // percent.
             auto report = conv::progressToReport(
                 conv::parseProgressOutTimeMs("out_time_ms=1500000\nprogress=continue\n"), 4e6, -1);
             return report ? fmt::format("{}", report->percent) : "nothing";
         },
         "37.5"},
        {"frame sampling windows",
         [] { return valueAfter(conv::frameSampleArgs("in.ts", 0, 1.5, 4.5), "-read_intervals"); },
         "1.500%+2,1.857%+2,2.214%+2,2.571%+2,2.929%+2,3.286%+2,3.643%+2,4.000%+2"},
        {"the progress period",
         [] {
             return valueAfter(conv::conversionArgs("in.mkv", "/tmp/p", conv::DefaultPreset(), {}, "out.mp4"),
                               "-stats_period");
         },
         "0.5"},
        {"a frame rate over the level",
         [] {
             auto source = conv::parseProbeOutput(kProbe);
             if (!source) return "error: " + source.error().message();
             // The source's 59.94 fps is above the 30 allowed at this size. The expected filter
             // halves it to the exact fraction 30000/1001, which has no decimal sign at all, while
             // the note carries the rounded 59.9.
             auto a = conv::adaptSource(*source, conv::kDeviceTarget, conv::limitsOf(conv::kDeviceTarget));
             return orError<conv::Adaptation>(a, [](const conv::Adaptation& x) {
                 // Adaptation may give several notes, so the one about the rate is picked by its
                 // text. Without it the result ends after "; " and the comparison fails.
                 auto note = std::find_if(x.notes.begin(), x.notes.end(),
                                          [](const std::string& n) { return n.find(" fps ") != std::string::npos; });
                 return fmt::format("{}; {}", fmt::join(x.videoFilters, ","), note == x.notes.end() ? "" : *note);
             });
         },
         "fps=30000/1001; 59.9 fps at 1920x1080 is more than the level allows: 30 fps"},
        {"the speed figure", [] { return conv::realTimeText(2.5); }, "2.5× real time"},
        {"a JSON number",
         [] {
             return vidmora::toWireJson(boost::json::array{12.5, 0.001, 1e-7});
         },
         "[12.5,0.001,1e-7]"},
    };
    for (const auto& c : cases) {
        std::string got;
        // A parser that trips over the comma may throw. Turning that into text fails this case
        // alone and lets the remaining ones run.
        try {
            got = c.got();
        } catch (const std::exception& e) {
            got = std::string("threw: ") + e.what();
        }
        EXPECT_EQ(got, c.want) << c.what << " in " << GetParam();
    }
}

// The whole table runs once per locale. GoogleTest takes only letters, digits and underscores in
// the name suffix, so a locale name with a dot or hyphen could not be used as it stands.
INSTANTIATE_TEST_SUITE_P(Locales, DecimalComma, ::testing::ValuesIn(vidmora::testsupport::kDecimalCommaLocales),
                         vidmora::testsupport::localeTestName);
