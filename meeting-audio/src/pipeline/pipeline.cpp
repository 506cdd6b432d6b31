#include "meeting_audio/pipeline.h"

#include <system_error>

#include "aec/echo_canceller.h"
#include "common/thread_name.h"
#include "pipeline/stream_state.h"

namespace meeting_audio {
namespace {

constexpr std::size_t kMaxFarFrames = 62;       // 992 ms
constexpr std::uint64_t kFillThreshold = 4801;  // 300 ms of lag
constexpr std::uint64_t kFillKeepLag = 1600;    // 100 ms left behind
constexpr std::size_t kMicWaitLimit = 8000;     // 500 ms pending
constexpr auto kLevelsInterval = std::chrono::milliseconds(100);
constexpr auto kIdleSleep = std::chrono::milliseconds(5);

void close_capture(StreamState& stream) {
    if (stream.capture) {
        stream.capture->close();
        stream.capture.reset();
    }
}

void fill_silence(StreamState& stream, std::uint64_t expected) {
    if (!stream.receiver) return;
    const std::uint64_t lag = expected > stream.received ? expected - stream.received : 0;
    if (lag >= kFillThreshold) {
        pad_silence(stream, lag - kFillKeepLag);
        stream.received += lag - kFillKeepLag;
    }
}

}  // namespace

void pipeline_thread(PipelineInputs in) {
    const PipelineConfig& config = in.config;
    auto clock = in.clock ? in.clock : system_clock();
    VadModelFactory factory =
        in.vad_factory ? in.vad_factory : VadModelFactory([] { return make_webrtc_vad_model(); });
    const bool realtime = config.realtime_events;

    StreamState mic = new_stream_state(StreamKind::Microphone, std::move(in.mic_receiver),
                                       std::move(in.mic_capture), factory());
    StreamState system = new_stream_state(StreamKind::SystemAudio, std::move(in.system_receiver),
                                          std::move(in.system_capture), factory());
    const bool system_at_start = system.receiver.has_value();
    std::optional<EchoCanceller> canceller;
    if (config.echo_cancel)
        canceller = make_echo_canceller(std::max<std::uint64_t>(config.echo_taps, 1));
    std::deque<Frame> far_frames;
    const auto start = clock->now();
    auto last_levels = start;
    const Frame zeros{};

    for (;;) {
        // 1. Stop: close the sources first so everything they captured is still analysed.
        const bool stopping = in.stop->load(std::memory_order_acquire);
        if (stopping) {
            close_capture(mic);
            close_capture(system);
        }

        // 2. Drain.
        const bool mic_arrived = pull_and_resample(mic);
        const bool system_arrived = pull_and_resample(system);
        const bool arrived = mic_arrived || system_arrived;

        // 3. Keep each live stream within reach of the wall clock.
        if (!stopping && config.pacing) {
            const double elapsed = std::chrono::duration<double>(clock->now() - start).count();
            const auto expected = static_cast<std::uint64_t>(
                std::max(elapsed * static_cast<double>(*config.pacing) * 16000.0, 0.0));
            fill_silence(mic, expected);
            fill_silence(system, expected);
        }

        // 4. System frames first: they are the microphone's far end.
        while (auto frame = take_frame(system)) {
            auto items = vad_process_frame(system.detector, *frame);
            emit_vad_output(system, items, realtime, in.events);
            if (canceller) {
                far_frames.push_back(*frame);
                while (far_frames.size() > kMaxFarFrames) far_frames.pop_front();
            }
        }

        // 5. Microphone frames, waiting a little for their far end.
        for (;;) {
            if (far_frames.empty() && system_at_start && system.receiver && !stopping &&
                mic.pending.size() < kMicWaitLimit)
                break;
            auto frame = take_frame(mic);
            if (!frame) break;
            if (canceller && system_at_start) {
                Frame far = zeros;
                if (!far_frames.empty()) {
                    far = far_frames.front();
                    far_frames.pop_front();
                }
                const auto cleaned = cancel_echo(*canceller, *frame, far);
                std::copy(cleaned.begin(), cleaned.end(), frame->begin());
            }
            auto items = vad_process_frame(mic.detector, *frame);
            emit_vad_output(mic, items, realtime, in.events);
        }

        // 6. Levels.
        const auto now = clock->now();
        if (now - last_levels >= kLevelsInterval) {
            last_levels = now;
            const bool system_here = system_at_start;
            in.events.send(
                LevelsEvent{mic.detector.level, system_here ? system.detector.level : 0.0f,
                            mic.detector.speaking, system_here && system.detector.speaking});
        }

        // 7. End test.
        if (stopping || (!mic.receiver && !system.receiver)) break;
        if (!arrived) clock->sleep_for(kIdleSleep);
    }

    flush_stream(mic, realtime, in.events);
    flush_stream(system, realtime, in.events);
    in.events.send(FinishedEvent{});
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
