/*
 * Writes a stream plan as a short token and reads it back; each half is a kind letter, a stream
 * number and c for copied or t for encoded. The reader is strict so that a plan has one accepted
 * spelling, which matters because tokens are part of cache keys.
 */
#include "server/stream_plan.h"

#include <algorithm>
#include <charconv>

namespace vidmora::server {

namespace {

// Without a stream the copy flag is not written: a plan with no sound reads back with copyAudio
// true.
std::string part(char kind, int stream, bool copy) {
    if (stream < 0) return std::string{kind, '-'};
    return kind + std::to_string(stream) + (copy ? 'c' : 't');
}

// "v12c" -> stream 12, copied; false for anything else.
bool readPart(std::string_view text, char kind, int& stream, bool& copy) {
    if (text.size() < 2 || text.front() != kind) return false;
    if (text == std::string_view(std::string{kind, '-'})) {
        stream = -1;
        copy = true;
        return true;
    }
    const char mode = text.back();
    if (mode != 'c' && mode != 't') return false;
    const std::string_view digits = text.substr(1, text.size() - 2);
    // At most 9999 and no leading zero: v0c is read, v00c and v01c are not.
    if (digits.empty() || digits.size() > 4 || (digits.size() > 1 && digits.front() == '0')) return false;
    // from_chars would take a sign: "v-1c" is not a spelling of "v-".
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    stream = value;
    copy = mode == 'c';
    return true;
}

}  // namespace

std::string planToken(const StreamPlan& plan) {
    return part('v', plan.video, plan.copyVideo) + '.' + part('a', plan.audio, plan.copyAudio);
}

std::optional<StreamPlan> parsePlanToken(std::string_view token) {
    const std::size_t dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    StreamPlan plan;
    if (!readPart(token.substr(0, dot), 'v', plan.video, plan.copyVideo)) return std::nullopt;
    if (!readPart(token.substr(dot + 1), 'a', plan.audio, plan.copyAudio)) return std::nullopt;
    // v-.a- parses in both halves but names nothing to stream.
    if (plan.video < 0 && plan.audio < 0) return std::nullopt;
    return plan;
}

}  // namespace vidmora::server
