// The pipeline thread: two capture streams in, AudioEvents out.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "meeting_audio/channel.h"
#include "meeting_audio/clock.h"
#include "meeting_audio/events.h"
#include "meeting_audio/source.h"
#include "meeting_audio/vad_model.h"

namespace meeting_audio {

struct PipelineConfig {
    AudioSource mic = MicrophoneSource{};
    AudioSource system = SystemAudioSource{};
    std::optional<float> pacing = 1.0f;  // speed of the wall-clock silence fill; none: no fill
    std::uint64_t echo_taps = 2048;      // at least 1
    bool realtime_events = false;
    bool echo_cancel = true;
};

struct PipelineInputs {
    CaptureReceiver mic_receiver;
    std::optional<CaptureSource> mic_capture;
    std::optional<CaptureReceiver> system_receiver;  // none when the system audio failed
    std::optional<CaptureSource> system_capture;
    Sender<AudioEvent> events;
    PipelineConfig config;
    std::shared_ptr<std::atomic<bool>> stop;
    // Injected for tests; the system clock and WebRTC's voice detection when empty.
    std::shared_ptr<Clock> clock;
    VadModelFactory vad_factory;
    // The clock's instant at which the microphone was opened, when the starter knows it: what
    // the microphone captured before the pipeline began then keeps its place in time, and the
    // system audio's first samples land beside the microphone's of the same moment. None: the
    // pipeline's own start.
    std::optional<std::chrono::nanoseconds> capture_start;
};

// Runs on the calling thread until stopped (or both streams end); sends Finished last.
void pipeline_thread(PipelineInputs inputs);

// Starts pipeline_thread on a thread named "brisko-meeting-audio".
std::expected<std::thread, std::string> spawn_pipeline(PipelineInputs inputs);

}  // namespace meeting_audio
