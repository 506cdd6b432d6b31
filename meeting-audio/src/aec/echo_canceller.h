// Normalised LMS echo canceller with a double-talk hold, in single precision.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

namespace meeting_audio {

struct EchoCanceller {
    std::size_t taps = 0;
    std::vector<float> weights;
    // Each far-end sample is written at `index` and `index` + taps, so the window of the
    // newest `taps` samples (newest first) is always contiguous from `index` on.
    std::vector<float> history;
    std::size_t index = 0;
    float energy = 0.0f;
    float step = 0.5f;
    std::size_t hold = 0;
    std::deque<float> peaks;
};

// `taps` must be at least 1.
EchoCanceller make_echo_canceller(std::size_t taps);

// The microphone frame `mic` with the echo of the far-end frame `far` removed.
std::vector<float> cancel_echo(EchoCanceller& ec, std::span<const float> mic,
                               std::span<const float> far);

}  // namespace meeting_audio
