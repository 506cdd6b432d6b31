// Per-stream voice detector: speech decisions with pre-roll and hangover, and a level meter.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <variant>
#include <vector>

#include "meeting_audio/vad_model.h"

namespace meeting_audio {

inline constexpr std::size_t kFrameSamples = 256;
inline constexpr std::uint64_t kFrameMs = 16;
using Frame = std::array<float, kFrameSamples>;

inline constexpr std::size_t kPreRollFrames = 10;
inline constexpr std::size_t kSpeechStartRun = 2;
inline constexpr std::size_t kSpeechEndRun = 15;

struct VoiceDetector {
    std::deque<std::pair<std::uint64_t, Frame>> pre_roll;
    std::unique_ptr<VadModel> model;
    std::size_t speech_run = 0;
    std::size_t silence_run = 0;
    std::uint64_t position_ms = 0;
    float level = 0.0f;
    bool speaking = false;
};

struct VadFrame {
    Frame samples;
    std::uint64_t ms = 0;
};
struct VadSkipped {
    std::uint64_t ms = 0;
};
using VadItem = std::variant<VadFrame, VadSkipped>;

// Float to 16-bit for the model: x * 32768, clamped, halves to even, NaN to 0.
std::array<std::int16_t, kFrameSamples> frame_to_i16(const Frame& frame);

std::vector<VadItem> vad_process_frame(VoiceDetector& detector, const Frame& frame);

}  // namespace meeting_audio
