#include "meeting_audio/pipeline.h"

#include <algorithm>
#include <system_error>

#include "aec/echo_canceller.h"
#include "common/thread_name.h"
#include "pipeline/pipeline_run.h"

namespace meeting_audio {
namespace {

// 992 ms: the microphone waits at most 500 ms for the far end, so this is plenty.
constexpr std::size_t kMaxFarFrames = 62;
constexpr std::uint64_t kFillThreshold = 4801;  // 300 ms of lag
constexpr std::uint64_t kFillKeepLag = 1600;    // 100 ms left behind
constexpr std::size_t kMicWaitLimit = 8000;     // 500 ms pending
constexpr auto kLevelsInterval = std::chrono::milliseconds(100);

void close_capture(StreamState& stream) {
    if (stream.capture) {
        stream.capture->close();
        stream.capture.reset();
    }
}

// Keeps a live stream within reach of the clock while its device is silent, and puts the
// device's first samples after such a gap at the time they were captured (their end is now),
// so the two streams' times still name the same instants.
void fill_silence(StreamState& stream, std::uint64_t expected) {
    if (!stream.receiver) return;
    if (stream.arrived > 0) {
        if (stream.silent && expected > stream.received) {
            const std::uint64_t gap = expected - stream.received;
            const auto at = stream.pending.end() - static_cast<std::ptrdiff_t>(stream.arrived);
            stream.pending.insert(at, gap, 0.0f);
            stream.received += gap;
        }
        stream.silent = false;
    }
    const std::uint64_t lag = expected > stream.received ? expected - stream.received : 0;
    if (lag >= kFillThreshold) {
        pad_silence(stream, lag - kFillKeepLag);
        stream.received += lag - kFillKeepLag;
        stream.silent = true;
    }
}

VadModelFactory default_factory(const VadModelFactory& given) {
    return given ? given : VadModelFactory([] { return make_webrtc_vad_model(); });
}

}  // namespace

PipelineRun::PipelineRun(PipelineInputs inputs)
    : in_(std::move(inputs)), clock_(in_.clock ? in_.clock : system_clock()) {
    const VadModelFactory factory = default_factory(in_.vad_factory);
    mic = new_stream_state(StreamKind::Microphone, std::move(in_.mic_receiver),
                           std::move(in_.mic_capture), factory());
    system = new_stream_state(StreamKind::SystemAudio, std::move(in_.system_receiver),
                              std::move(in_.system_capture), factory());
    system_at_start_ = system.receiver.has_value();
    // The filter length is the modulus of the position arithmetic: never 0.
    if (in_.config.echo_cancel)
        canceller = make_echo_canceller(std::max<std::uint64_t>(in_.config.echo_taps, 1));
    // A pass with nothing to do waits for either device's next fragment (or the next levels).
    for (auto* stream : {&mic, &system})
        if (stream->receiver) stream->receiver->ring_on_send(bell_);
    start_ = clock_->now();
    last_levels_ = start_;
    // Stream times count from the start of capture, which may be before this thread began.
    if (in_.capture_start && *in_.capture_start < start_) start_ = *in_.capture_start;
}

bool PipelineRun::pass() {
    const PipelineConfig& config = in_.config;
    const bool realtime = config.realtime_events;

    // 1. Stop: close the sources first so everything they captured is still analysed.
    const bool stopping = in_.stop->load(std::memory_order_acquire);
    if (stopping) {
        close_capture(mic);
        close_capture(system);
    }

    // 2. Drain. What is sent from here on rings for the next pass.
    bell_->take();
    const bool mic_arrived = pull_and_resample(mic);
    const bool system_arrived = pull_and_resample(system);
    const bool arrived = mic_arrived || system_arrived;

    // 3. Keep each live stream within reach of the wall clock.
    if (!stopping && config.pacing) {
        const double elapsed = std::chrono::duration<double>(clock_->now() - start_).count();
        const double expected = elapsed * static_cast<double>(*config.pacing) * 16000.0;
        const auto samples = static_cast<std::uint64_t>(std::max(expected, 0.0));
        fill_silence(mic, samples);
        fill_silence(system, samples);
    }

    // 4. System frames first: they are the microphone's far end, kept by their stream time.
    while (true) {
        const std::uint64_t at = next_frame_position(system);
        auto frame = take_frame(system);
        if (!frame) break;
        auto items = vad_process_frame(system.detector, *frame);
        emit_vad_output(system, items, realtime, in_.events);
        if (canceller) {
            if (far_frames.empty()) far_start = at;
            far_frames.push_back(*frame);
            while (far_frames.size() > kMaxFarFrames) {
                far_frames.pop_front();
                far_start += kFrameSamples;
            }
        }
    }

    // 5. Microphone frames, each cancelled against the far end of the same stream time; while
    // the far end is live and behind, they wait a little for it.
    const bool far_live = canceller && system_at_start_ && system.receiver && !stopping;
    for (;;) {
        const std::uint64_t at = next_frame_position(mic);
        if (far_live && next_frame_position(system) < at + kFrameSamples &&
            mic.pending.size() < kMicWaitLimit)
            break;
        auto frame = take_frame(mic);
        if (!frame) break;
        if (canceller && system_at_start_) {
            auto cleaned = cancel_echo(*canceller, *frame, far_frame_at(at));
            suppress_residual_echo(*canceller, *frame, cleaned);
            std::copy(cleaned.begin(), cleaned.end(), frame->begin());
        }
        auto items = vad_process_frame(mic.detector, *frame);
        emit_vad_output(mic, items, realtime, in_.events);
    }

    // 6. Levels.
    const auto now = clock_->now();
    if (now - last_levels_ >= kLevelsInterval) {
        last_levels_ = now;
        in_.events.send(
            LevelsEvent{mic.detector.level, system_at_start_ ? system.detector.level : 0.0f,
                        mic.detector.speaking, system_at_start_ && system.detector.speaking});
    }

    // 7. End test.
    if (stopping || (!mic.receiver && !system.receiver)) return false;
    // Nothing came: sleep until a device delivers, or until the next levels are due (which also
    // lets the silence fill follow the clock while a device is silent).
    if (!arrived) {
        const auto due = last_levels_ + kLevelsInterval - clock_->now();
        clock_->wait(*bell_, std::max<std::chrono::nanoseconds>(due, std::chrono::milliseconds(1)));
    }
    return true;
}

Frame PipelineRun::far_frame_at(std::uint64_t at) {
    // Far-end frames the microphone has passed are no use any more.
    while (!far_frames.empty() && far_start < at) {
        far_frames.pop_front();
        far_start += kFrameSamples;
    }
    // A far end that never reached this time was silent then: zeros for this frame only, so
    // later frames keep their own times.
    Frame far{};
    if (!far_frames.empty() && far_start == at) {
        far = far_frames.front();
        far_frames.pop_front();
        far_start += kFrameSamples;
    }
    return far;
}

void PipelineRun::finish() {
    flush_stream(mic, in_.config.realtime_events, in_.events);
    flush_stream(system, in_.config.realtime_events, in_.events);
    in_.events.send(FinishedEvent{});
    close_capture(mic);
    close_capture(system);
}

void pipeline_thread(PipelineInputs inputs) {
    PipelineRun run(std::move(inputs));
    while (run.pass()) {
    }
    run.finish();
}

std::expected<std::thread, std::string> spawn_pipeline(PipelineInputs inputs) {
    try {
        return std::thread([inputs = std::move(inputs)]() mutable {
            name_current_thread(kPipelineThreadName);
            pipeline_thread(std::move(inputs));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace meeting_audio
