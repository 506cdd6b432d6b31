/*
 * Averages each interleaved frame of floats into one mono sample.
 */
#include "source/convert.h"

namespace meeting_audio {

std::vector<float> downmix_to_mono(std::span<const float> samples, std::size_t channels) {
    // With zero or one channel the input is copied through unchanged.
    if (channels < 2) return {samples.begin(), samples.end()};
    const std::size_t frames = samples.size() / channels;
    std::vector<float> out;
    out.reserve(frames);
    const float divisor = static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        // Starting from -0.0 leaves a frame of all -0.0 samples at -0.0.
        float sum = -0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
        out.push_back(sum / divisor);
    }
    return out;
}

}  // namespace meeting_audio
