#include "aec/echo_canceller.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace meeting_audio {
namespace {

// Samples adaptation stays frozen after a loud near-end sample (30 ms), counted after it.
constexpr std::size_t kHoldSamples = 479;

// The dot product keeps this many partial sums, added up in a fixed order at the end, so it
// runs on the vector units and gives the same result whichever ones this machine has.
constexpr std::size_t kLanes = 32;

// Where the compiler can, each loop is built for AVX-512, AVX2 and plain x86-64, and the loader
// picks the best this machine runs.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__)
#define MA_VECTOR_CLONES \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define MA_VECTOR_CLONES
#endif

MA_VECTOR_CLONES float dot(const float* a, const float* b, std::size_t n) {
    std::array<float, kLanes> sums{};
    const std::size_t whole = n - n % kLanes;
    for (std::size_t k = 0; k < whole; k += kLanes) {
#pragma omp simd
        for (std::size_t l = 0; l < kLanes; ++l) sums[l] += a[k + l] * b[k + l];
    }
    for (std::size_t k = whole; k < n; ++k) sums[k - whole] += a[k] * b[k];
    // Pairwise, always in this order.
    for (std::size_t width = kLanes / 2; width > 0; width /= 2)
        for (std::size_t l = 0; l < width; ++l) sums[l] += sums[l + width];
    return sums[0];
}

MA_VECTOR_CLONES void add_scaled(float* __restrict out, float g, const float* __restrict x,
                                 std::size_t n) {
#pragma omp simd
    for (std::size_t k = 0; k < n; ++k) out[k] += g * x[k];
}

// Non-finite is silence; anything else is held to full scale.
float bounded(float x) {
    if (!std::isfinite(x)) return 0.0f;
    return std::fmax(std::fmin(x, 1.0f), -1.0f);
}

}  // namespace

EchoCanceller make_echo_canceller(std::size_t taps) {
    EchoCanceller ec;
    ec.taps = std::max<std::size_t>(taps, 1);
    ec.weights.assign(ec.taps, 0.0f);
    ec.history.assign(2 * ec.taps, 0.0f);
    return ec;
}

std::vector<float> cancel_echo(EchoCanceller& ec, std::span<const float> mic,
                               std::span<const float> far) {
    const std::size_t n = ec.taps;
    const std::size_t count = std::min(mic.size(), far.size());
    std::vector<float> out(count);

    float frame_peak = 0.0f;
    for (std::size_t j = 0; j < count; ++j)
        frame_peak = std::fmax(frame_peak, std::abs(bounded(far[j])));
    ec.peaks.push_back(frame_peak);
    const std::size_t keep = std::max<std::size_t>(n / std::max<std::size_t>(count, 1), 1) + 1;
    while (ec.peaks.size() > keep) ec.peaks.pop_front();
    const float peak = *std::max_element(ec.peaks.begin(), ec.peaks.end());
    const float talk_threshold = 0.6f * peak;
    const float energy_threshold = static_cast<float>(n) * 1e-6f;

    // The running energy drifts by rounding over a long meeting; once a frame it starts again
    // from the window itself, so the step size never grows from a stale, too small value.
    {
        const float* window = ec.history.data() + ec.index;
        ec.energy = dot(window, window, n);
    }

    float* weights = ec.weights.data();
    for (std::size_t j = 0; j < count; ++j) {
        // A non-finite sample is silence: one would stay in the window and the weights for the
        // rest of the meeting.
        const float x = bounded(far[j]);
        const float y = bounded(mic[j]);
        ec.index = (ec.index + n - 1) % n;
        const float old = ec.history[ec.index];
        ec.history[ec.index] = x;
        ec.history[ec.index + n] = x;
        ec.energy = std::fmax(ec.energy + x * x - old * old, 0.0f);

        const float* window = ec.history.data() + ec.index;
        float estimate = dot(weights, window, n);
        if (!std::isfinite(estimate)) {
            // Cannot happen with bounded samples; if it ever did, start adapting afresh rather
            // than send noise for the rest of the meeting.
            std::fill(ec.weights.begin(), ec.weights.end(), 0.0f);
            estimate = 0.0f;
        }
        const float e = y - estimate;

        if (peak > 0.0f && std::abs(y) > talk_threshold) {
            ec.hold = kHoldSamples;
        } else if (ec.hold > 0) {
            --ec.hold;
        } else if (ec.energy > energy_threshold) {
            const float g = (ec.step * e) / (ec.energy + 0.001f);
            add_scaled(weights, g, window, n);
        }
        out[j] = bounded(e);
    }
    return out;
}

}  // namespace meeting_audio
