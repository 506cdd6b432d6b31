// Keeping a device source open for a whole meeting: a device that fails while capturing (the
// sound server restarted, the device was unplugged) is reopened with a growing pause between
// attempts, so the meeting's streams go on after the gap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "meeting_audio/source.h"

namespace meeting_audio {

// Where a capture device's log lines go.
inline constexpr std::string_view kDeviceTarget = "brisko_meeting_audio::source::device";

// One device as the capture thread drives it.
class CaptureDevice {
  public:
    virtual ~CaptureDevice() = default;
    // Finds the current default device, opens and starts it; the error text when it can't.
    virtual std::optional<std::string> open() = 0;
    // Why the open device stopped delivering, or nothing while it runs.
    virtual std::optional<std::string> failure() = 0;
    // Closes whatever open() left open; harmless when nothing is.
    virtual void close() = 0;
    // Asked while a lost device waits for its next attempt: true when something came since the
    // last answer that may bring it back (a device plugged in, a new default), so the attempt
    // need not wait out its pause.
    virtual bool changed() { return false; }
};

// The pause before reopening attempt `attempt` (from 0): 0.5 s, doubled each time, at most 10 s.
std::chrono::nanoseconds reopen_delay(std::size_t attempt);

// Captures from an open device until `stop`, looking at it every `stop_poll`. A device that fails
// is closed, reported lost and reopened after each pause of reopen_delay (cut short when the
// device says something changed) until it runs again, then reported back. `what` names the device
// in the log ("microphone", "system audio"). The device is left open; the caller closes it.
void keep_device_open(CaptureDevice& device, const std::atomic<bool>& stop, std::string_view what,
                      const CaptureOptions& options, Doorbell* wake = nullptr);

}  // namespace meeting_audio
