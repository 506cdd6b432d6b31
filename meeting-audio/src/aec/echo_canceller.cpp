#include "aec/echo_canceller.h"

#include <algorithm>
#include <cmath>

namespace meeting_audio {

// Samples adaptation stays frozen after a loud near-end sample (30 ms), counted after it.
constexpr std::size_t kHoldSamples = 479;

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
    for (std::size_t j = 0; j < count; ++j) {
        if (std::isfinite(far[j])) frame_peak = std::fmax(frame_peak, std::abs(far[j]));
    }
    ec.peaks.push_back(frame_peak);
    const std::size_t keep = std::max<std::size_t>(n / std::max<std::size_t>(count, 1), 1) + 1;
    while (ec.peaks.size() > keep) ec.peaks.pop_front();
    const float peak = *std::max_element(ec.peaks.begin(), ec.peaks.end());
    const float talk_threshold = 0.6f * peak;
    const float energy_threshold = static_cast<float>(n) * 1e-6f;

    float* weights = ec.weights.data();
    for (std::size_t j = 0; j < count; ++j) {
        // A non-finite sample is silence: one would stay in the window and the weights for the
        // rest of the meeting.
        const float x = std::isfinite(far[j]) ? far[j] : 0.0f;
        const float y = std::isfinite(mic[j]) ? mic[j] : 0.0f;
        ec.index = (ec.index + n - 1) % n;
        const float old = ec.history[ec.index];
        ec.history[ec.index] = x;
        ec.history[ec.index + n] = x;
        ec.energy = std::fmax(ec.energy + x * x - old * old, 0.0f);

        const float* window = ec.history.data() + ec.index;
        float estimate = 0.0f;
        for (std::size_t k = 0; k < n; ++k) estimate += weights[k] * window[k];
        const float e = y - estimate;

        if (peak > 0.0f && std::abs(y) > talk_threshold) {
            ec.hold = kHoldSamples;
        } else if (ec.hold > 0) {
            --ec.hold;
        } else if (ec.energy > energy_threshold) {
            const float g = (ec.step * e) / (ec.energy + 0.001f);
            for (std::size_t k = 0; k < n; ++k) weights[k] += g * window[k];
        }
        out[j] = std::fmax(std::fmin(e, 1.0f), -1.0f);
    }
    return out;
}

}  // namespace meeting_audio
