// Proportionate normalised LMS echo canceller with a double-talk hold, in single precision.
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
    // Far-end samples in the window that are not zero: none, and the filter has nothing to
    // estimate or learn from (a call in which the other side is silent).
    std::size_t nonzero = 0;
    float step = 0.5f;
    std::size_t hold = 0;
    // Σ |weights|, kept by the update for the next sample's proportionate step.
    float weight_sum = 0.0f;
    // Samples the filter has adapted on so far (counted up to a second).
    std::size_t adapted = 0;
    std::deque<float> peaks;
};

// `taps` must be at least 1.
EchoCanceller make_echo_canceller(std::size_t taps);

// The microphone frame `mic` with the echo of the far-end frame `far` removed.
std::vector<float> cancel_echo(EchoCanceller& ec, std::span<const float> mic,
                               std::span<const float> far);

// What a well-adapted filter leaves of the echo is 30 dB or more down, but still speech to a
// voice detector. A frame the filter took down by more than 10 dB held nothing but echo (a
// person talking over it keeps the frame within a few dB). In the first half second of far-end
// sound the filter has not found the echo yet, so until then every frame of it that nobody
// talked over (the double-talk hold is off) counts as echo too. Such a frame becomes silence.
// `cleaned` is `cancel_echo`'s output for the microphone frame `mic`, just made. True when it
// was silenced.
bool suppress_residual_echo(const EchoCanceller& ec, std::span<const float> mic,
                            std::span<float> cleaned);

}  // namespace meeting_audio
