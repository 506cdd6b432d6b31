// The device capture thread over the sound server.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "meeting_audio/source.h"

namespace meeting_audio {

// One message: nullopt for a started device, else the error text.
using StartReportSender = Sender<std::optional<std::string>>;

// `wake` is rung by the close, and here by the stream when it fails or moves.
void capture_thread(CaptureSender sender, StartReportSender report,
                    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Doorbell> wake,
                    bool system_audio, CaptureOptions options);

}  // namespace meeting_audio
