/*
 * Helpers for events: the short name each stream kind goes by, and conversion of float samples to
 * 16-bit little-endian PCM bytes.
 */
#include "meeting_audio/events.h"

#include <algorithm>
#include <cmath>

namespace meeting_audio {

std::string_view stream_name(StreamKind kind) {
    return kind == StreamKind::Microphone ? "me" : "them";
}

std::vector<std::uint8_t> to_pcm_s16le(std::span<const float> samples) {
    std::vector<std::uint8_t> out;
    out.reserve(samples.size() * 2);
    for (float x : samples) {
        std::int32_t value = 0;
        if (!std::isnan(x)) {
            // NaN stays 0, and other values are clamped to [-1, 1] before scaling. So 0.5 gives
            // round(16383.5) = 16384, and -1 gives -32767, never -32768.
            const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
            value = std::clamp(static_cast<std::int32_t>(std::round(scaled)), -32768, 32767);
        }
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
        // The low byte comes first: -32767 has the bits 0x8001 and is written as 0x01, 0x80.
        out.push_back(static_cast<std::uint8_t>(bits & 0xff));
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return out;
}

}  // namespace meeting_audio
