#pragma once

#include <memory>

#include "meeting_audio/vad_model.h"

namespace meeting_audio {

// 0 (most speech kept) … 3 (least noise let through): WebRTC's likelihood settings, high to very
// low.
std::unique_ptr<VadModel> make_webrtc_vad_model(int aggressiveness);

}  // namespace meeting_audio
