/*
 * Turns what the probe found into a plan for one ffmpeg run: stream maps, filters, colour tags,
 * rate limits, a subtitle choice and log notes. adaptSource picks the streams first, then decides
 * between copying and encoding, and calls adaptPicture only for an encoded video, since a copied
 * stream cannot pass through filters. Within adaptPicture the order matters: filters run in the
 * order they are added, and the frame rate cap is worked out from the size that scaling has
 * already settled.
 */
#include "converter/adapt.h"

#include "converter/copy_checks.h"
#include "converter/fit.h"
#include "converter/subtitles.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace vidmora::converter {

namespace {

// Rounds down to an even number, never below 2: 853 gives 852. The small addition keeps a product
// that lands a hair under an even value, such as 1079.9999999, from dropping to 1078.
int evenFloor(double x) { return std::max(2, static_cast<int>(std::floor(x / 2 + 1e-6)) * 2); }

Rational reduced(Rational r) {
    std::int64_t g = std::gcd(r.num, r.den);
    // The divisor is zero only when both parts are zero; such a value is returned as it is instead
    // of being divided by zero.
    return g > 0 ? Rational{r.num / g, r.den / g} : r;
}

bool isInterlaced(const VideoStream& v) {
    return v.fieldOrder == "tt" || v.fieldOrder == "bb" || v.fieldOrder == "tb" || v.fieldOrder == "bt";
}

bool isHdrTransfer(std::string_view trc) { return trc == "smpte2084" || trc == "arib-std-b67"; }

// zscale's reading of the source's colours, from what ffprobe said (frames do not always carry it).
std::string zscaleInput(const VideoStream& v) {
    static constexpr std::array<std::string_view, 5> kTransfers{"smpte2084", "arib-std-b67", "bt2020-10", "bt2020-12",
                                                                "bt709"};
    // A transfer outside the list is read as bt2020-10. The caller only gets here for PQ, HLG or
    // BT.2020 primaries, so this covers BT.2020 pictures whose transfer is untagged or not listed.
    const bool known = std::find(kTransfers.begin(), kTransfers.end(), v.colorTransfer) != kTransfers.end();
    const std::string trc = known ? v.colorTransfer : "bt2020-10";
    std::string matrix = v.colorSpace == "bt2020c" ? "bt2020c" : "bt2020nc";
    return fmt::format("zscale=tin={}:pin=bt2020:min={}:rin={}", trc, matrix,
                       v.colorRange == "pc" ? "full" : "limited");
}

// The first stream that is not cover art, or null when there is none; adaptSource decides whether
// a cover may stand in.
const VideoStream* pickVideo(const SourceInfo& s) {
    for (const auto& v : s.video) {
        if (!v.attachedPicture) return &v;
    }
    return nullptr;
}

const AudioStream* pickAudio(const SourceInfo& s) {
    for (const auto& a : s.audio) {
        if (a.isDefault) return &a;
    }
    return s.audio.empty() ? nullptr : &s.audio.front();
}

void adaptPicture(const VideoStream& v, const std::optional<LevelLimits>& limits, Adaptation& out) {
    if (isInterlaced(v)) {
        out.videoFilters.emplace_back("bwdif=mode=send_frame:parity=auto:deint=interlaced");
        out.notes.push_back(fmt::format("interlaced source (field order {}): deinterlacing", v.fieldOrder));
    }

    // ffmpeg turns the picture upright before our filters see it.
    int w = v.width, h = v.height;
    // Quarter turns in either direction swap the sides: -90, 90 and 270 do, 180 does not. All
    // limits below are then checked against the upright picture.
    if (std::abs(v.rotation) % 180 == 90) std::swap(w, h);
    int outW = w, outH = h;
    if (w > 0 && h > 0) {
        double k = 1.0;
        if (limits) {
            // Long side is compared with long side, so a portrait picture gets the same allowance
            // as a landscape one. With a 1920x1080 box, 3840x2160 gives k = 0.5, and 2160x3840
            // does too. The 1.0 keeps small pictures from being enlarged.
            k = std::min({1.0, static_cast<double>(limits->boxLong) / std::max(w, h),
                          static_cast<double>(limits->boxShort) / std::min(w, h)});
        }
        outW = evenFloor(w * k);
        outH = evenFloor(h * k);
        // A picture can fit the box and still hold too many macroblocks, for instance when it is
        // nearly square. Both sides shrink by one percent a step from the unrounded size, so the
        // shape is kept and rounding errors do not add up.
        while (limits && macroblocks(outW, outH) > limits->maxFrameMacroblocks) {
            k *= 0.99;
            outW = evenFloor(w * k);
            outH = evenFloor(h * k);
        }
        if (outW != w || outH != h) {
            // scale keeps the display aspect by carrying it in the pixel aspect.
            out.videoFilters.push_back(fmt::format("scale={}:{}", outW, outH));
            // A loss of a single pixel is put down to even rounding, not to the level: 853x480
            // becoming 852x480 gets the "not even" note.
            out.notes.push_back(
                outW < w - 1 || outH < h - 1
                    ? fmt::format("{}x{} is larger than the level allows: scaling to {}x{}", w, h, outW, outH)
                    : fmt::format("{}x{} is not even: scaling to {}x{}", w, h, outW, outH));
        }
    }

    if (limits) {
        const Rational rate = assumedFrameRate(v);
        // Uses the scaled size, so a picture that was made smaller may keep a higher frame rate.
        const double maxRate = static_cast<double>(limits->maxMacroblocksPerSecond) / macroblocks(outW, outH);
        if (rate.value() > maxRate + 1e-9) {
            // A whole divisor keeps frames evenly spaced: 60 -> 30, 59.94 -> 29.97, 50 -> 25.
            auto divisor = static_cast<std::int64_t>(std::ceil(rate.value() / maxRate - 1e-9));
            // With a divisor of 2, 60000/1001 becomes 60000/2002 and reduces to 30000/1001, so the
            // exact NTSC fraction survives.
            Rational capped = reduced({rate.num, rate.den * divisor});
            out.videoFilters.push_back(fmt::format("fps={}/{}", capped.num, capped.den));
            out.notes.push_back(fmt::format("{:.3g} fps at {}x{} is more than the level allows: {:.3g} fps",
                                            rate.value(), outW, outH, capped.value()));
        }
    }

    // Comes after scaling and the frame rate cap, so the costly floating-point conversion handles
    // only the pixels and frames that are kept.
    if (std::string chain = sdrColourFilter(v); !chain.empty()) {
        const bool hdr = isHdrTransfer(v.colorTransfer);
        out.videoFilters.push_back(std::move(chain));
        // The filters change the pixels, and these arguments label the stream to match; without
        // them a player could apply the wrong colours.
        out.outputArgs.insert(out.outputArgs.end(),
                              {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
        out.notes.push_back(hdr ? fmt::format("HDR source ({}): tone-mapping to SDR BT.709", v.colorTransfer)
                                : std::string("BT.2020 source: converting to BT.709"));
    }
}

}  // namespace

std::string sdrColourFilter(const VideoStream& v) {
    if (!isHdrTransfer(v.colorTransfer) && v.colorPrimaries != "bt2020") return {};
    // Tone mapping works on linear light in floating point, so the chain goes to linear first and
    // applies the BT.709 curve again only at the end. A BT.2020 source that is not HDR already has
    // an SDR brightness range, so it skips the tonemap step.
    std::string chain = zscaleInput(v) + ":t=linear:npl=100,format=gbrpf32le,";
    chain += isHdrTransfer(v.colorTransfer) ? "zscale=p=bt709,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv"
                                            : "zscale=p=bt709:t=bt709:m=bt709:r=tv";
    chain += ",format=yuv420p";
    return chain;
}

Result<Adaptation> adaptSource(const SourceInfo& source, const Target& target, const std::optional<LevelLimits>& limits,
                               StreamCopy copy) {
    Adaptation out;
    const VideoStream* video = pickVideo(source);
    const AudioStream* audio = pickAudio(source);
    // Cover art is used only when there is no audio either. With audio present, video stays null
    // and the output is audio only.
    if (!video && !audio && !source.video.empty()) video = &source.video.front();  // a picture is all there is
    if (!video && !audio) return fail("nothing to convert: the source has no video or audio stream");

    if (video) {
        out.hasVideo = true;
        out.videoIndex = video->index;
        out.maps.insert(out.maps.end(), {"-map", fmt::format("0:{}", video->index)});
        if (video != &source.video.front()) {
            out.notes.push_back(fmt::format("video: stream #{}, skipping cover art", video->index));
        }
        // The first matching reason wins and is the one logged. A copy needs all three checks to
        // pass: copying is allowed, the stream fits the target, and copyRefusal returns nothing.
        if (copy == StreamCopy::Never) {
            out.notes.emplace_back("re-encoding: a full encode was asked for");
        } else if (Fit fit = videoFits(*video, target, limits, source.bitRate); !fit.fits) {
            out.notes.push_back("re-encoding: " + fit.reason);
        } else if (std::string refusal = copyRefusal(source, *video); !refusal.empty()) {
            // It is what the device plays, but a copy would not play as the source does.
            out.notes.push_back("re-encoding: " + refusal);
        } else {
            out.copyVideo = true;
            std::string note = fmt::format("video fits the target: copying ({})", fit.reason);
            if (audio) {
                // Audio is considered for copying only beside a copied video. When the video is
                // encoded, or there is none, copyAudio stays false and the audio is encoded.
                Fit sound = audioFits(*audio, target.audio);
                out.copyAudio = sound.fits;
                note += fmt::format("; audio: {} ({})", sound.fits ? "copying" : "encoding", sound.reason);
            }
            out.notes.push_back(std::move(note));
        }
        if (!out.copyVideo) adaptPicture(*video, limits, out);
    } else {
        // Audio is certain to exist here, because a source with neither stream has already failed
        // above.
        out.notes.emplace_back("no video stream besides cover art: the MP4 holds the audio only");
    }
    if (audio) {
        out.maps.insert(out.maps.end(), {"-map", fmt::format("0:{}", audio->index)});
        if (source.audio.size() > 1) {
            out.notes.push_back(
                fmt::format("audio: stream #{} of {} ({})", audio->index, source.audio.size(),
                            audio->isDefault ? "the default one" : "the first; none is marked default"));
        }
    }

    // The level is a promise about the bit rate too; x264 at constant quality breaks it on
    // busy pictures unless the buffer model is set.
    if (limits && video && !out.copyVideo) {
        out.rateLimits = {"-maxrate", fmt::format("{}k", limits->maxBitrateKbps), "-bufsize",
                          fmt::format("{}k", limits->maxBufferKbits)};
    }

    // The first convertible stream wins even if picture subtitles come before it. The notes below
    // appear only when none can be converted, and they describe just the first stream.
    auto text = std::find_if(source.subtitles.begin(), source.subtitles.end(), convertibleToWebVtt);
    if (text != source.subtitles.end()) {
        out.subtitle = *text;
    } else if (!source.subtitles.empty()) {
        const SubtitleStream& first = source.subtitles.front();
        if (first.codec.empty() || first.codec == "unknown") {
            out.notes.push_back(fmt::format("no WebVTT: a subtitle stream ffmpeg cannot read (codec id {})",
                                            first.containerCodec.empty() ? "unknown" : first.containerCodec));
        } else {
            out.notes.push_back(
                fmt::format("no WebVTT: the subtitles are pictures ({}), which WebVTT cannot carry", first.codec));
        }
    }
    return out;
}

}  // namespace vidmora::converter
