/*
 * Runs the per-frame speech decision for one stream. Each frame is converted to 16-bit for the
 * model, the level meter is updated, and the frame is either passed on as speech or held in a
 * pre-roll. Speech starts after kSpeechStartRun speech frames in a row and releases the held
 * pre-roll first. It ends after kSpeechEndRun non-speech frames, which are still passed on as
 * hangover.
 */
#include "vad/voice_detector.h"

#include <algorithm>
#include <cmath>

namespace meeting_audio {

std::array<std::int16_t, kFrameSamples> frame_to_i16(const Frame& frame) {
    std::array<std::int16_t, kFrameSamples> out{};
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const float x = frame[i];
        // A NaN leaves the sample at 0.
        if (std::isnan(x)) continue;
        const float scaled = std::clamp(x * 32768.0f, -32768.0f, 32767.0f);
        out[i] = static_cast<std::int16_t>(std::nearbyint(scaled));  // default mode: halves to even
    }
    return out;
}

std::vector<VadItem> vad_process_frame(VoiceDetector& d, const Frame& frame) {
    const std::uint64_t ms = d.position_ms;
    d.position_ms += kFrameMs;

    const auto pcm = frame_to_i16(frame);
    const bool speech = d.model->speech_probability(pcm) >= 0.5f;

    float energy = 0.0f;
    for (float x : frame) energy += x * x;
    // fmin, not std::min: a not-a-number energy must not stick in the meter.
    const float input = std::fmin(6.0f * std::sqrt(energy / 256.0f), 1.0f) * 0.2f;
    d.level = d.level * 0.8f + input;

    std::vector<VadItem> items;
    if (d.speaking) {
        items.push_back(VadFrame{frame, ms});
        if (speech) {
            d.silence_run = 0;
        } else if (++d.silence_run >= kSpeechEndRun) {
            d.speaking = false;
            d.speech_run = 0;
        }
        return items;
    }
    if (speech) {
        if (++d.speech_run >= kSpeechStartRun) {
            d.speaking = true;
            d.silence_run = 0;
            items.reserve(d.pre_roll.size() + 1);
            for (auto& [held_ms, held] : d.pre_roll) items.push_back(VadFrame{held, held_ms});
            d.pre_roll.clear();
            items.push_back(VadFrame{frame, ms});
            return items;
        }
    } else {
        d.speech_run = 0;
    }
    d.pre_roll.emplace_back(ms, frame);
    // Once past kPreRollFrames, the oldest held frame is reported as skipped, so the pre-roll
    // never holds more than that.
    if (d.pre_roll.size() > kPreRollFrames) {
        items.push_back(VadSkipped{d.pre_roll.front().first});
        d.pre_roll.pop_front();
    }
    return items;
}

}  // namespace meeting_audio
