// Capture sources: one device (or WAV file) as a stream of mono chunks at its own rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "meeting_audio/channel.h"
#include "meeting_audio/clock.h"

namespace meeting_audio {

struct MicrophoneSource {};
struct SystemAudioSource {};
struct FileSource {
    std::string path;
    float speed = 0.0f;  // > 0: paced at that multiple of real time; otherwise as fast as possible
};
using AudioSource = std::variant<MicrophoneSource, SystemAudioSource, FileSource>;

struct CaptureChunk {
    std::vector<float> samples;  // mono, at the source's rate
    std::uint32_t sample_rate = 0;
};

using CaptureSender = Sender<CaptureChunk>;
using CaptureReceiver = Receiver<CaptureChunk>;

// A running source. Closing (or destroying) it stops its thread and waits for it.
class CaptureSource {
  public:
    CaptureSource() = default;
    // `wake`, when given, is rung at close so a capture thread waiting on it stops at once.
    CaptureSource(std::shared_ptr<std::atomic<bool>> stop, std::thread thread,
                  std::shared_ptr<Doorbell> wake = nullptr);
    CaptureSource(CaptureSource&&) noexcept = default;
    CaptureSource& operator=(CaptureSource&& other) noexcept;
    ~CaptureSource();

    void close();
    const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

  private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::optional<std::thread> thread_;
    std::shared_ptr<Doorbell> wake_;
};

// A running device source that stopped delivering (its stream or its sound server failed) and is
// being reopened, or that runs again.
struct DeviceChange {
    bool lost = false;
    std::string error;  // why it stopped; empty when it is back
};

struct CaptureOptions {
    // How long the opener waits for a device to start.
    std::chrono::nanoseconds start_timeout = std::chrono::seconds(10);
    // How often a wait on the sound server (opening, reopening) looks at the stop flag.
    std::chrono::nanoseconds stop_poll = std::chrono::milliseconds(50);
    // How often a running device is looked at when neither it nor a close has woken its thread.
    std::chrono::nanoseconds health_poll = std::chrono::seconds(1);
    // Sound server to talk to; empty: the default (PULSE_SERVER and friends).
    std::string server;
    // Paces the file source and times the reopening of a lost device; the system clock when empty.
    std::shared_ptr<Clock> clock;
    // Told on the capture thread each time a started device is lost and each time it is back.
    std::function<void(const DeviceChange&)> on_device_change;
};

std::expected<CaptureSource, std::string> open_capture_source(const AudioSource& source,
                                                              CaptureSender sender,
                                                              const CaptureOptions& options = {});

// Replays two files as the microphone and the system audio of one machine: a single thread
// sends the same 10 ms of each in turn (paced, 50 ms of each at a time, as a device's fragments
// come), so both streams reach the pipeline in step at any speed. At full speed neither stream
// gets more than 200 ms ahead of what the pipeline has taken, as with a device. Both files go at
// the microphone's speed; a file that ends closes its own channel. Errors as for one file.
std::expected<CaptureSource, std::string> open_file_pair(const FileSource& mic,
                                                         const FileSource& system,
                                                         CaptureSender mic_sender,
                                                         CaptureSender system_sender,
                                                         const CaptureOptions& options = {});

}  // namespace meeting_audio
