#include "aec/echo_canceller.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace meeting_audio {
namespace {

// Samples adaptation stays frozen after a loud near-end sample (30 ms), counted after it.
constexpr std::size_t kHoldSamples = 479;

// Keeps the proportionate share finite while all weights are still 0.
constexpr float kWeightSumFloor = 1e-6f;

// Samples of adapting after which the filter counts as having found the echo (500 ms).
constexpr std::size_t kWarmUp = 8000;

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

// Sums over `lanes` partial sums, added up pairwise in a fixed order.
template <std::size_t L>
float total(std::array<float, L>& sums) {
    for (std::size_t width = L / 2; width > 0; width /= 2)
        for (std::size_t l = 0; l < width; ++l) sums[l] += sums[l + width];
    return sums[0];
}

MA_VECTOR_CLONES float dot(const float* a, const float* b, std::size_t n) {
    std::array<float, kLanes> sums{};
    const std::size_t whole = n - n % kLanes;
    for (std::size_t k = 0; k < whole; k += kLanes) {
#pragma omp simd
        for (std::size_t l = 0; l < kLanes; ++l) sums[l] += a[k + l] * b[k + l];
    }
    for (std::size_t k = whole; k < n; ++k) sums[k - whole] += a[k] * b[k];
    return total(sums);
}

struct Estimate {
    float echo = 0.0f;      // Σ w·x
    float weighted = 0.0f;  // Σ |w|·x², the energy as the proportionate step sees it
};

MA_VECTOR_CLONES Estimate estimate_echo(const float* w, const float* x, std::size_t n) {
    std::array<float, kLanes> echo{}, weighted{};
    const std::size_t whole = n - n % kLanes;
    for (std::size_t k = 0; k < whole; k += kLanes) {
#pragma omp simd
        for (std::size_t l = 0; l < kLanes; ++l) {
            const float xv = x[k + l], wv = w[k + l];
            echo[l] += wv * xv;
            weighted[l] += std::fabs(wv) * xv * xv;
        }
    }
    for (std::size_t k = whole; k < n; ++k) {
        echo[k - whole] += w[k] * x[k];
        weighted[k - whole] += std::fabs(w[k]) * x[k] * x[k];
    }
    return {total(echo), total(weighted)};
}

// w[k] += (base + scale·|w[k]|)·x[k]; gives Σ|w| after the update.
MA_VECTOR_CLONES float adapt(float* __restrict w, float base, float scale,
                             const float* __restrict x, std::size_t n) {
    std::array<float, kLanes> sums{};
    const std::size_t whole = n - n % kLanes;
    for (std::size_t k = 0; k < whole; k += kLanes) {
#pragma omp simd
        for (std::size_t l = 0; l < kLanes; ++l) {
            const float updated = w[k + l] + (base + scale * std::fabs(w[k + l])) * x[k + l];
            w[k + l] = updated;
            sums[l] += std::fabs(updated);
        }
    }
    for (std::size_t k = whole; k < n; ++k) {
        w[k] += (base + scale * std::fabs(w[k])) * x[k];
        sums[k - whole] += std::fabs(w[k]);
    }
    return total(sums);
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
        if (old != 0.0f) --ec.nonzero;
        if (x != 0.0f) ++ec.nonzero;

        // Over a window of zeros the estimate is exactly zero and an update changes no weight:
        // both are left out, with the same result.
        const float* window = ec.history.data() + ec.index;
        const bool far_silent = ec.nonzero == 0;
        Estimate estimate = far_silent ? Estimate{} : estimate_echo(weights, window, n);
        if (!std::isfinite(estimate.echo) || !std::isfinite(estimate.weighted)) {
            // Cannot happen with bounded samples; if it ever did, start adapting afresh rather
            // than send noise for the rest of the meeting.
            std::fill(ec.weights.begin(), ec.weights.end(), 0.0f);
            ec.weight_sum = 0.0f;
            estimate = {};
        }
        const float e = y - estimate.echo;

        if (peak > 0.0f && std::abs(y) > talk_threshold) {
            ec.hold = kHoldSamples;
        } else if (ec.hold > 0) {
            --ec.hold;
        } else if (ec.energy > energy_threshold) {
            // Proportionate NLMS: half of the step is shared by all taps as in plain NLMS, the
            // other half goes to the taps in proportion to their size. An echo path is a few
            // strong taps (the direct sound, early reflections) after a delay; on speech, plain
            // NLMS takes many seconds to find them, this a fraction of one.
            const float spread = 1.0f / (2.0f * static_cast<float>(n));
            const float focus = 1.0f / (2.0f * ec.weight_sum + kWeightSumFloor);
            const float power = spread * ec.energy + focus * estimate.weighted;
            const float g = (ec.step * e) / (power + 0.001f * spread);
            if (!far_silent) ec.weight_sum = adapt(weights, g * spread, g * focus, window, n);
            ec.adapted = std::min<std::size_t>(ec.adapted + 1, 16000);
        }
        out[j] = bounded(e);
    }
    return out;
}

bool suppress_residual_echo(const EchoCanceller& ec, std::span<const float> mic,
                            std::span<float> cleaned) {
    constexpr float kEchoOnlyRatio = 0.25f;  // 6 dB
    float in = 0.0f, out = 0.0f;
    const std::size_t count = std::min(mic.size(), cleaned.size());
    for (std::size_t j = 0; j < count; ++j) {
        const float x = bounded(mic[j]);
        in += x * x;
        out += cleaned[j] * cleaned[j];
    }
    const bool far_active = !ec.peaks.empty() && ec.energy > static_cast<float>(ec.taps) * 1e-6f;
    const bool warming_up = far_active && ec.adapted < kWarmUp && ec.hold == 0;
    if (warming_up || out < kEchoOnlyRatio * in) {
        std::fill(cleaned.begin(), cleaned.end(), 0.0f);
        return true;
    }
    // A filter that makes the frame louder is guessing an echo that isn't there (it is still
    // finding its way back after double talk): the microphone's own frame is closer to the truth.
    if (out > in)
        for (std::size_t j = 0; j < count; ++j) cleaned[j] = bounded(mic[j]);
    return false;
}

}  // namespace meeting_audio
