/*
 * Decides whether a probed video or audio stream already meets the target, by running through its
 * properties and stopping at the first that does not. The stream is measured both against the
 * target and against the limits of the level it claims for itself. Each answer carries a text: the
 * mismatch found, or a description of the stream that fits.
 */
#include "converter/fit.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace vidmora::converter {

namespace {

Fit no(std::string reason) { return {false, std::move(reason)}; }

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Untagged colours play as BT.709 on the device, as the encoder's output would be.
bool bt709OrUntagged(std::string_view tag) { return oneOf(tag, {"", "unknown", "bt709"}); }

}  // namespace

Fit videoFits(const VideoStream& v, const Target& target, const std::optional<LevelLimits>& limits,
              std::int64_t containerBitRate) {
    // Has to come first, because the picture size test below dereferences limits.
    if (!limits) return no("the preset names no H.264 level");

    if (v.codec != "h264") return no(fmt::format("codec {}, not h264", v.codec.empty() ? "unknown" : v.codec));
    if (!oneOf(v.profile, {"High", "Main", "Constrained Baseline"})) {
        return no(fmt::format("profile {}, not High, Main or Constrained Baseline",
                              v.profile.empty() ? "unknown" : v.profile));
    }
    // yuvj420p is the same 8-bit 4:2:0 at full range.
    if (!oneOf(v.pixelFormat, {"yuv420p", "yuvj420p"})) {
        return no(fmt::format("pixel format {}, not 8-bit 4:2:0", v.pixelFormat.empty() ? "unknown" : v.pixelFormat));
    }
    // These are the limits of the stream's own label, not of the target. A level without known
    // limits is refused, since its claims could not be checked.
    const auto own = levelLimits(v.level, v.profile);
    if (!own) return no("level unknown");
    if (v.level > target.level) return no(fmt::format("level {} > {}", levelName(v.level), levelName(target.level)));
    if (v.fieldOrder != "progressive") {
        return no(v.fieldOrder.empty() || v.fieldOrder == "unknown"
                      ? std::string("field order unknown")
                      : fmt::format("interlaced (field order {})", v.fieldOrder));
    }
    // Whole turns count as upright, so 0, 360 and -360 pass while 90 and -90 do not.
    if (v.rotation % 360 != 0) return no(fmt::format("rotated by {}°", v.rotation));
    if (!bt709OrUntagged(v.colorTransfer) || !bt709OrUntagged(v.colorPrimaries) || !bt709OrUntagged(v.colorSpace)) {
        return no(fmt::format("colours {}/{}/{}, not BT.709", v.colorPrimaries, v.colorTransfer, v.colorSpace));
    }

    const int w = v.width, h = v.height;
    if (w <= 0 || h <= 0) return no("picture size unknown");
    if (w % 2 != 0 || h % 2 != 0) return no(fmt::format("{}x{} is not even", w, h));
    // Comparing the longer and the shorter side lets portrait video use the same box: 720x1280 is
    // tested as 1280 against boxLong and 720 against boxShort.
    if (std::max(w, h) > limits->boxLong || std::min(w, h) > limits->boxShort) {
        return no(fmt::format("{}x{} is larger than {}x{}", w, h, limits->boxLong, limits->boxShort));
    }
    // The label must be true: a decoder sizes itself by the level, not by the picture.
    const int mbs = macroblocks(w, h);
    const std::string level = levelName(v.level);
    if (mbs > own->maxFrameMacroblocks) return no(fmt::format("{}x{} is more than level {} allows", w, h, level));
    const double rate = assumedFrameRate(v).value();
    // The slack absorbs floating-point rounding, so a stream exactly at its limit passes: 1280x720
    // is 80 x 45 = 3600 macroblocks, and at 30 fps that makes 108000 a second, the H.264 maximum
    // for level 3.1.
    if (mbs * rate > own->maxMacroblocksPerSecond + 1e-6) {
        return no(fmt::format("{:.3g} fps at {}x{} is more than level {} allows", rate, w, h, level));
    }
    // Reference frames take decoder memory by picture size: 4 of them at 1280x720 need 4 x 3600 =
    // 14400 macroblocks. The cast widens refs before the multiplication so that a large count
    // cannot overflow int.
    if (static_cast<std::int64_t>(v.refs) * mbs > own->maxDpbMacroblocks) {
        return no(fmt::format("{} reference frames at {}x{} are more than level {} allows", v.refs, w, h, level));
    }
    // An average above the peak the device is built for cannot play smoothly.
    const std::int64_t bitRate = v.bitRate > 0 ? v.bitRate : containerBitRate;
    // The stream's own profile sets the factor: a Main stream at the target's level may carry less.
    const auto targetForProfile = levelLimits(target.level, v.profile);
    if (bitRate > 0 && targetForProfile && bitRate > std::int64_t{targetForProfile->maxBitrateKbps} * 1000) {
        return no(fmt::format("{} kb/s is more than level {} allows ({} kb/s)", bitRate / 1000, levelName(target.level),
                              targetForProfile->maxBitrateKbps));
    }
    return {true, fmt::format("h264 {} {} {}x{} {}", v.profile, level, w, h, v.pixelFormat)};
}

Fit audioFits(const AudioStream& a, const AudioTarget& target) {
    // Built before the test because the same text serves as the reason either way, for example
    // "aac LC 48000 Hz 2 ch".
    const std::string what = fmt::format("{} {} {} Hz {} ch", a.codec.empty() ? "unknown" : a.codec,
                                         a.profile.empty() ? "-" : a.profile, a.sampleRate, a.channels);
    if (a.codec != "aac" || a.profile != "LC" || a.sampleRate != target.sampleRate || a.channels != target.channels)
        return no(what);
    return {true, what};
}

}  // namespace vidmora::converter
