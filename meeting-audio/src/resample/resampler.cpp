/*
 * Converts any accepted input rate to 16 kHz by windowed-sinc interpolation. make_resampler builds
 * a kernel table sampled 256 times per input sample, lowering the cutoff when downsampling. It
 * sets position to the first real input sample after half_width zeros of history. resample appends
 * each chunk to history and emits one output per step while the window to the right of position is
 * complete, normalising each by its weight sum. Then it drops input no longer reachable and shifts
 * position down by the same amount.
 */
#include "resample/resampler.h"

#include <cmath>
#include <numbers>

namespace meeting_audio {

Resampler make_resampler(std::uint32_t rate) {
    Resampler r;
    r.rate = rate;
    // Input samples per output sample: 48000 gives 3.0, and 8000 gives 0.5.
    r.step = static_cast<double>(rate) / static_cast<double>(kOutputRate);
    // Half-width in input samples: 12 up to 16 kHz, and widened with step when downsampling, so 48
    // kHz gives 36.
    const double h = std::ceil(std::max(r.step, 1.0) * 12.0);
    r.half_width = static_cast<std::size_t>(h);
    // Cutoff as a fraction of the input's band: 48 kHz gives 0.92 / 3 ≈ 0.307, while upsampling
    // keeps 0.92.
    const double cutoff = std::min(1.0 / r.step, 1.0) * 0.92;
    // Two entries past h * 256, so the i + 1 read during interpolation stays inside the table at
    // the window's edge.
    const std::size_t entries = r.half_width * kTableResolution + 2;
    r.table.resize(entries);
    constexpr double pi = std::numbers::pi;
    for (std::size_t j = 0; j < entries; ++j) {
        const double t = static_cast<double>(j) / static_cast<double>(kTableResolution);
        if (t > h) {
            r.table[j] = 0.0f;
            continue;
        }
        const double x = t * cutoff;
        // Scaled by cutoff so the kernel widens as the band narrows; near x = 0 the limit value
        // cutoff replaces 0/0.
        const double sinc = x < 1e-9 ? cutoff : cutoff * std::sin(pi * x) / (pi * x);
        // Blackman window over [0, h], which falls to 0 at t = h.
        const double window =
            (0.5 * std::cos(pi * t / h) + 0.42) + 0.08 * std::cos(2.0 * pi * t / h);
        r.table[j] = static_cast<float>(window * sinc);
    }
    // Zeros before the first input, so the first outputs have a full left window.
    r.history.assign(r.half_width, 0.0f);
    // Position h is history's first real sample.
    r.position = h;
    r.pass_through = rate == kOutputRate;
    return r;
}

std::vector<float> resample(Resampler& r, std::span<const float> chunk) {
    r.history.insert(r.history.end(), chunk.begin(), chunk.end());
    std::vector<float> out;
    const auto h = static_cast<std::int64_t>(r.half_width);
    const auto length = static_cast<std::int64_t>(r.history.size());
    const std::size_t table_size = r.table.size();
    out.reserve(static_cast<std::size_t>(static_cast<double>(chunk.size()) / r.step) + 2);
    // Each output needs inputs past floor(position) + h. With h = 12 and 40 samples held, position
    // 26.5 is produced and 27.0 waits for more input.
    while (r.position + static_cast<double>(h) + 1.0 < static_cast<double>(length)) {
        const auto c = static_cast<std::int64_t>(std::floor(r.position));
        // The window covers c+1-h through c+h, clipped to the samples held.
        const std::int64_t first = std::max<std::int64_t>(c + 1 - h, 0);
        const std::int64_t last = std::min(length - 1, c + h);
        // position - k is exact (both are multiples of position's last bit and the difference is
        // no larger than position), so the weights depend on the fraction and the span alone: the
        // same place gives the same weights, bit for bit, as working them out again. At a whole
        // ratio (48 kHz) they are worked out once.
        const double fraction = r.position - static_cast<double>(c);
        const float* x = r.history.data() + first;
        const auto taps = static_cast<std::size_t>(last - first + 1);
        float sum = 0.0f;
        // Reuses the cached weights only when the fraction and both span offsets match exactly.
        if (fraction == r.weights_fraction && first - c == r.weights_first &&
            last - c == r.weights_last) {
            for (std::size_t j = 0; j < taps; ++j) sum += r.weights[j] * x[j];
        } else {
            r.weights.resize(taps);
            float weight_sum = 0.0f;
            for (std::size_t j = 0; j < taps; ++j) {
                // The distance in input samples times 256 picks the table entry: a distance of 1.3
                // gives entry 332, taken 0.8 of the way toward 333.
                const double d = std::abs(r.position - static_cast<double>(
                                                           first + static_cast<std::int64_t>(j))) *
                                 256.0;
                const auto i = static_cast<std::size_t>(d);
                const auto f = static_cast<float>(d - static_cast<double>(i));
                float w = 0.0f;
                // Past the table's end the weight is 0.
                if (i + 1 < table_size) w = (1.0f - f) * r.table[i] + f * r.table[i + 1];
                r.weights[j] = w;
                sum += w * x[j];
                weight_sum += w;
            }
            r.weight_sum = weight_sum;
            r.weights_fraction = fraction;
            r.weights_first = first - c;
            r.weights_last = last - c;
        }
        const float weight_sum = r.weight_sum;
        // Dividing by the weight sum keeps a constant input constant; a near-zero sum gives
        // silence instead of a blow-up.
        out.push_back(std::abs(weight_sum) > 1e-6f ? sum / weight_sum : 0.0f);
        r.position += r.step;
    }
    // Keeps h + 1 samples before floor(position). For example, h = 12 at position 30.25 drops 17
    // samples and leaves position at 13.25.
    const auto c = static_cast<std::int64_t>(std::floor(r.position));
    if (c > h + 1) {
        const std::int64_t drop = std::min(c - h - 1, length);
        r.history.erase(r.history.begin(), r.history.begin() + drop);
        r.position -= static_cast<double>(drop);
    }
    return out;
}

}  // namespace meeting_audio
