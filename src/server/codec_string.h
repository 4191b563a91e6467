#pragma once
// RFC 6381 codec strings, as an HLS playlist's CODECS and MediaSource.isTypeSupported take
// them, from a stream's own codec configuration where the codec puts its profile there.
#include "converter/probe.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::server {

// What the stream runs encode: H.264 High at level 4.0, AAC-LC.
inline constexpr std::string_view kEncodedVideoCodecString = "avc1.640028";
inline constexpr std::string_view kEncodedAudioCodecString = "mp4a.40.2";

// ffprobe's -show_data hex dump ("00000000: 0164 000b ...  .d..") -> the bytes.
std::vector<std::uint8_t> parseHexDump(std::string_view dump);

// From the stream's extradata (avcC or Annex-B parameter sets, hvcC, av1C), else from what
// ffprobe says of its profile and level; "" for codecs without one.
std::string videoCodecString(const converter::VideoStream& video, std::span<const std::uint8_t> extradata);
std::string audioCodecString(const converter::AudioStream& audio);

// Bits per sample of a pixel format ("yuv420p10le" -> 10); 8 when it does not say.
int bitDepthOf(std::string_view pixelFormat);

}  // namespace vidmora::server
