#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "meeting_audio/source.h"

namespace meeting_audio {

// Sends 10 ms chunks of a decoded file; paced when speed > 0.
void file_source_thread(std::vector<float> samples, std::uint32_t sample_rate, float speed,
                        CaptureSender sender, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<Clock> clock);

}  // namespace meeting_audio
