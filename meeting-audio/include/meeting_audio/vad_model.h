// The voice-activity model: a speech probability for each 256-sample frame of 16 kHz 16-bit
// audio, keeping its own state from frame to frame (one instance per stream).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace meeting_audio {

class VadModel {
  public:
    virtual ~VadModel() = default;
    virtual float speech_probability(std::span<const std::int16_t> frame) = 0;
};

using VadModelFactory = std::function<std::unique_ptr<VadModel>()>;

// The engine's model: WebRTC's voice detection, deciding every 10 ms (the frame's probability is
// the voiced share of the decisions that ended within it), for frames whose energy stands clearly
// above the stream's tracked noise floor; other frames get 0.
std::unique_ptr<VadModel> make_webrtc_vad_model();

}  // namespace meeting_audio
