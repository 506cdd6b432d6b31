// Device sample formats to f32, and channel averaging.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace meeting_audio {

// A non-finite float sample becomes silence; downstream filters would keep it for good.
inline float sample_to_f32(float x) { return std::isfinite(x) ? x : 0.0f; }
inline float sample_to_f32(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
inline float sample_to_f32(std::uint16_t x) {
    return (static_cast<float>(x) - 32768.0f) / 32768.0f;
}
inline float sample_to_f32(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }

template <typename S>
std::vector<float> to_f32(std::span<const S> samples) {
    std::vector<float> out;
    out.reserve(samples.size());
    for (S x : samples) out.push_back(sample_to_f32(x));
    return out;
}

// Interleaved frames to mono by averaging; a trailing partial frame is dropped.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::size_t channels);

}  // namespace meeting_audio
