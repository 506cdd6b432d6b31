// Any rate to 16 kHz with a Blackman-windowed sinc read from a table (256 entries per input
// sample, linear interpolation between entries, weights normalised).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace meeting_audio {

inline constexpr std::uint32_t kOutputRate = 16000;
inline constexpr std::size_t kTableResolution = 256;
// Usable input rates; anything else is a damaged header or device, refused before a table is
// built for it (4 GHz would need gigabytes, 1 Hz seconds per second of sound).
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 384000;

struct Resampler {
    std::uint32_t rate = 0;
    double step = 0.0;
    std::size_t half_width = 0;
    std::vector<float> table;
    std::vector<float> history;
    double position = 0.0;
    bool pass_through = false;
    // The weights of the last output sample, for the place between input samples they were
    // worked out for (the fraction of `position`, and the span's ends around its sample). At a
    // whole ratio (48 kHz) every output sample falls on the same place and reuses them.
    std::vector<float> weights;
    float weight_sum = 0.0f;
    double weights_fraction = -1.0;
    std::int64_t weights_first = 0;
    std::int64_t weights_last = -1;
};

// `rate` must be within kMinSampleRate..kMaxSampleRate.
Resampler make_resampler(std::uint32_t rate);
// The 16 kHz samples this chunk (and the input before it) allows.
std::vector<float> resample(Resampler& r, std::span<const float> chunk);

}  // namespace meeting_audio
