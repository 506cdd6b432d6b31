#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "audio_test_support.h"
#include "pipeline/pipeline_run.h"

namespace ma = meeting_audio;
using namespace std::chrono_literals;

namespace {

struct Rig {
    explicit Rig(bool with_system, ma::PipelineConfig config = {}) {
        auto [mic_tx, mic_rx] = ma::make_channel<ma::CaptureChunk>();
        mic = std::move(mic_tx);
        inputs.mic_receiver = std::move(mic_rx);
        if (with_system) {
            auto [sys_tx, sys_rx] = ma::make_channel<ma::CaptureChunk>();
            system = std::move(sys_tx);
            inputs.system_receiver = std::move(sys_rx);
        }
        auto [ev_tx, ev_rx] = ma::make_channel<ma::AudioEvent>();
        inputs.events = std::move(ev_tx);
        events = std::move(ev_rx);
        inputs.config = config;
        inputs.stop = stop;
        inputs.clock = clock;
        inputs.vad_factory = [] { return std::make_unique<audio_test::LoudnessModel>(); };
    }
    ma::PipelineRun start() { return ma::PipelineRun(std::move(inputs)); }
    std::vector<ma::AudioEvent> drain() {
        std::vector<ma::AudioEvent> out;
        ma::AudioEvent e;
        while (events.try_recv(e) == ma::RecvStatus::Value) out.push_back(std::move(e));
        return out;
    }

    ma::PipelineInputs inputs;
    ma::CaptureSender mic;
    ma::CaptureSender system;
    ma::Receiver<ma::AudioEvent> events;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<audio_test::ManualClock> clock = std::make_shared<audio_test::ManualClock>();
};

std::vector<float> tone(std::size_t n, float amplitude) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = (i % 16 < 8 ? amplitude : -amplitude);
    return out;
}

ma::PipelineConfig config_with(std::optional<float> pacing, bool echo = true,
                               bool realtime = true) {
    ma::PipelineConfig c;
    c.pacing = pacing;
    c.echo_cancel = echo;
    c.realtime_events = realtime;
    return c;
}

}  // namespace

TEST(Pipeline, SilenceFillKeepsAQuietDeviceBehindTheClockBySteps) {
    Rig rig(false, config_with(1.0f));
    auto run = rig.start();
    struct Step {
        std::chrono::nanoseconds at;
        std::uint64_t received;
    };
    // Nothing until the lag reaches 4801 samples, then all but 1600 of it at once.
    const std::vector<Step> steps = {{100ms, 0},     {300ms, 0},    {300'070us, 3201},
                                     {500ms, 3201},  {600ms, 8000}, {1000ms, 14400},
                                     {1200ms, 14400}};
    for (const auto& step : steps) {
        rig.clock->set(step.at);
        ASSERT_TRUE(run.pass());
        EXPECT_EQ(run.mic.received, step.received) << step.at.count();
        const auto expected =
            static_cast<std::uint64_t>(std::chrono::duration<double>(step.at).count() * 16000.0);
        EXPECT_LE(expected - run.mic.received, 4800u);
    }
}

TEST(Pipeline, FasterThanRealTimeIsNeverTrimmed) {
    Rig rig(false, config_with(1.0f));
    auto run = rig.start();
    rig.mic.send({std::vector<float>(32000, 0.0f), 16000});
    rig.clock->set(100ms);
    ASSERT_TRUE(run.pass());
    EXPECT_EQ(run.mic.received, 32000u);
    rig.clock->set(1500ms);
    ASSERT_TRUE(run.pass());
    EXPECT_EQ(run.mic.received, 32000u);
}

TEST(Pipeline, KeepsTheNewest62FarFrames) {
    Rig rig(true, config_with(std::nullopt));
    auto run = rig.start();
    std::vector<float> samples(80 * 256);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i / 256) / 1000.0f;
    rig.system.send({samples, 16000});
    ASSERT_TRUE(run.pass());
    ASSERT_EQ(run.far_frames.size(), 62u);
    EXPECT_FLOAT_EQ(run.far_frames.front()[0], 18.0f / 1000.0f);
    EXPECT_FLOAT_EQ(run.far_frames.back()[0], 79.0f / 1000.0f);
}

TEST(Pipeline, MicrophoneWaitsForTheFarEndUpTo500ms) {
    Rig rig(true, config_with(std::nullopt));
    auto run = rig.start();
    rig.mic.send({std::vector<float>(7999, 0.0f), 16000});
    ASSERT_TRUE(run.pass());
    EXPECT_EQ(run.mic.detector.position_ms, 0u);  // waiting
    rig.mic.send({std::vector<float>(1, 0.0f), 16000});
    ASSERT_TRUE(run.pass());
    // 8000 pending: frames go on, cancelled against zeros, until fewer than 8000 remain.
    EXPECT_EQ(run.mic.detector.position_ms, 16u);
    EXPECT_EQ(run.canceller->peaks.back(), 0.0f);
}

TEST(Pipeline, WithoutSystemAudioTheMicrophoneNeverWaitsAndLevelsReportNobody) {
    Rig rig(false, config_with(std::nullopt, true, false));
    auto run = rig.start();
    rig.mic.send({tone(512, 0.5f), 16000});
    rig.clock->set(50ms);
    ASSERT_TRUE(run.pass());
    EXPECT_EQ(run.mic.detector.position_ms, 32u);
    EXPECT_EQ(run.canceller->peaks.size(), 0u);  // no echo cancelling without a far end
    EXPECT_TRUE(rig.drain().empty());            // levels only after 100 ms
    rig.clock->set(100ms);
    ASSERT_TRUE(run.pass());
    const auto events = rig.drain();
    ASSERT_EQ(events.size(), 1u);
    const auto& levels = std::get<ma::LevelsEvent>(events[0]);
    EXPECT_GT(levels.me, 0.0f);
    EXPECT_TRUE(levels.me_speaking);
    EXPECT_EQ(levels.them, 0.0f);
    EXPECT_FALSE(levels.them_speaking);
}

TEST(Pipeline, StopAnalysesEverythingCapturedThenFinishes) {
    Rig rig(true, config_with(1.0f));
    auto run = rig.start();
    rig.mic.send({tone(16000, 0.5f), 16000});  // under the wait limit only after 8000
    rig.system.send({std::vector<float>(3000, 0.0f), 16000});
    rig.stop->store(true);
    rig.clock->set(5s);  // no silence fill while stopping
    EXPECT_FALSE(run.pass());
    EXPECT_EQ(run.mic.received, 16000u);
    EXPECT_EQ(run.mic.detector.position_ms, 16000u / 256 * 16);
    run.finish();
    const auto events = rig.drain();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<ma::FinishedEvent>(events.back()));
    EXPECT_EQ(run.mic.detector.position_ms, (16000u / 256 + 1) * 16);  // the flushed rest
}

TEST(Pipeline, EventsFollowStreamTimeAndFinishedComesLast) {
    Rig rig(true, config_with(std::nullopt, false, true));
    std::thread feeder([mic = std::move(rig.mic), system = std::move(rig.system)]() mutable {
        std::vector<float> speech = tone(16000, 0.4f);
        speech.resize(48000, 0.0f);
        for (std::size_t at = 0; at < speech.size(); at += 480) {
            std::vector<float> part(speech.begin() + at, speech.begin() + at + 480);
            system.send({part, 48000});
            mic.send({part, 48000});
        }
    });
    feeder.join();  // both senders are gone: the streams end by themselves
    rig.clock->on_sleep = [] {};
    ma::pipeline_thread(std::move(rig.inputs));
    const auto events = rig.drain();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<ma::FinishedEvent>(events.back()));
    std::map<ma::StreamKind, std::uint64_t> last_ms;
    std::map<ma::StreamKind, bool> in_stretch;
    int finished = 0, pauses = 0;
    for (const auto& e : events) {
        if (auto* a = std::get_if<ma::AudioFrameEvent>(&e)) {
            if (last_ms.contains(a->stream)) {
                EXPECT_GT(a->ms, last_ms[a->stream]);
            }
            last_ms[a->stream] = a->ms;
            in_stretch[a->stream] = true;
        } else if (auto* p = std::get_if<ma::PauseEvent>(&e)) {
            EXPECT_TRUE(in_stretch[p->stream]);
            EXPECT_GT(p->ms, last_ms[p->stream]);
            in_stretch[p->stream] = false;
            ++pauses;
        }
        finished += std::holds_alternative<ma::FinishedEvent>(e);
    }
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(pauses, 2);  // one stretch per stream
}

TEST(Pipeline, FinishedIsSentEvenWithNothingElse) {
    Rig rig(false, config_with(std::nullopt, false, false));
    rig.mic.reset();
    ma::pipeline_thread(std::move(rig.inputs));
    const auto events = rig.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ma::FinishedEvent>(events[0]));
}

TEST(Pipeline, ReleasedEventReceiverDoesNoHarm) {
    Rig rig(false, config_with(std::nullopt));
    rig.events.reset();
    rig.mic.send({tone(4096, 0.5f), 16000});
    rig.mic.reset();
    // The loop of pipeline_thread, with its state in view: every sample is still analysed
    // and the loop ends on its own once the microphone is gone, though nobody hears events.
    auto run = rig.start();
    int passes = 0;
    while (run.pass()) ASSERT_LT(++passes, 10);
    run.finish();
    EXPECT_FALSE(run.mic.receiver.has_value());
    EXPECT_EQ(run.mic.received, 4096u);
    EXPECT_EQ(run.mic.detector.position_ms, 256u);  // 16 frames of 16 ms
    EXPECT_TRUE(run.mic.pending.empty());
}

// A pass that found nothing sleeps until a device delivers or the next levels are due, never in
// short rounds: audio that came while it looked makes the next pass start at once.
TEST(Pipeline, IdlePassWaitsForAudioOrTheNextLevels) {
    Rig rig(false, config_with(std::nullopt));
    auto run = rig.start();
    ASSERT_TRUE(run.pass());
    EXPECT_EQ(rig.clock->now(), 100ms);
    rig.mic.send({{0.0f}, 16000});
    ASSERT_TRUE(run.pass());
    EXPECT_EQ(rig.clock->now(), 100ms);  // something arrived: no sleep
    rig.clock->set(130ms);
    ASSERT_TRUE(run.pass());
    EXPECT_EQ(rig.clock->now(), 200ms);  // the levels sent at 100 ms are next due at 200 ms
    // Audio that comes during the wait is taken by the next pass, which then does not sleep.
    rig.clock->on_sleep = [&] { rig.mic.send({{0.0f}, 16000}); };
    ASSERT_TRUE(run.pass());
    rig.clock->on_sleep = nullptr;
    EXPECT_EQ(rig.clock->now(), 300ms);
    ASSERT_TRUE(run.pass());
    EXPECT_EQ(rig.clock->now(), 300ms);
}

namespace {
// 256-sample frames whose samples all hold (index + 1) / 1024: each frame tells where it was.
std::vector<float> numbered_frames(std::size_t first, std::size_t count) {
    std::vector<float> out;
    for (std::size_t f = first; f < first + count; ++f)
        out.insert(out.end(), 256, static_cast<float>(f + 1) / 1024.0f);
    return out;
}
}  // namespace

// Each microphone frame is cancelled against the system frame of the same stream time. The
// canceller's peaks say which far-end frame each microphone frame met.
TEST(Pipeline, MicrophoneFramesMeetTheFarEndOfTheSameTime) {
    Rig rig(true, config_with(std::nullopt));
    auto run = rig.start();
    // The microphone runs 8000 samples ahead while the system audio has sent nothing: its
    // oldest frames go on against silence rather than wait for ever.
    rig.mic.send({std::vector<float>(8000 + 512, 0.0f), 16000});
    ASSERT_TRUE(run.pass());
    EXPECT_EQ(run.mic.detector.position_ms, 48u);  // three frames, 0-767
    EXPECT_EQ(run.canceller->peaks, (std::deque<float>{0.0f, 0.0f, 0.0f}));
    // The system audio comes: the microphone's next frame (at 768) meets system frame 3, not
    // frame 0; frames 0-2 are past and no later frame shifts.
    rig.system.send({numbered_frames(0, 6), 16000});
    ASSERT_TRUE(run.pass());
    ASSERT_GE(run.canceller->peaks.size(), 6u);
    const std::vector<float> met(run.canceller->peaks.begin() + 3,
                                 run.canceller->peaks.begin() + 6);
    EXPECT_EQ(met, (std::vector<float>{4 / 1024.0f, 5 / 1024.0f, 6 / 1024.0f}));
    EXPECT_TRUE(run.far_frames.empty());
}

// A system audio whose first data comes late (or after a gap) lands at the time it was
// captured: its samples end at the clock's time, the silence before them is exactly the gap.
// With the microphone opened before the pipeline began, times count from that moment.
TEST(Pipeline, LateFarEndLandsAtItsCaptureTime) {
    struct Case {
        const char* name;
        std::chrono::milliseconds mic_lead;  // microphone opened this long before the start
        std::chrono::milliseconds first_data;
    };
    for (const Case& c : {Case{"right away", 0ms, 10ms}, Case{"after 1.5 s", 0ms, 1500ms},
                          Case{"mic 2 s ahead", 2000ms, 1500ms}}) {
        ma::PipelineConfig config = config_with(1.0f);
        Rig rig(true, config);
        rig.inputs.capture_start = std::chrono::nanoseconds(0);
        rig.clock->set(c.mic_lead);
        auto run = rig.start();
        for (auto t = c.mic_lead; t < c.mic_lead + c.first_data; t += 10ms) {
            rig.clock->set(t);
            ASSERT_TRUE(run.pass());
        }
        const auto now = c.mic_lead + c.first_data;
        rig.clock->set(now);
        rig.system.send({std::vector<float>(160, 0.1f), 16000});
        ASSERT_TRUE(run.pass());
        EXPECT_EQ(run.system.received, static_cast<std::uint64_t>(now.count()) * 16) << c.name;
        EXPECT_EQ(run.system.pending.back(), 0.1f) << c.name;
    }
}

// One absurd sample in the system audio must not leave the microphone at full scale: it
// enters as 1.0, and a second later "me" is what the microphone heard.
TEST(Pipeline, HugeFarEndSampleIsForgottenWithinASecond) {
    Rig rig(true, config_with(std::nullopt, true, false));
    auto model = std::make_shared<audio_test::ScriptedModel::Shared>();
    int made = 0;
    rig.inputs.vad_factory = [&made, model]() -> std::unique_ptr<ma::VadModel> {
        if (made++ == 0) return std::make_unique<audio_test::ScriptedModel>(model);
        return std::make_unique<audio_test::LoudnessModel>();
    };
    auto run = rig.start();
    std::vector<float> far = tone(2 * 16000, 0.2f);
    far[1000] = 1e20f;
    far[1001] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> mic(far.size());
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = 0.05f * static_cast<float>(i % 7) / 7;
    for (std::size_t at = 0; at < far.size(); at += 160) {
        rig.system.send({{far.begin() + at, far.begin() + at + 160}, 16000});
        rig.mic.send({{mic.begin() + at, mic.begin() + at + 160}, 16000});
        ASSERT_TRUE(run.pass());
    }
    ASSERT_GE(model->frames.size(), 120u);
    for (std::size_t f = 62; f < 120; ++f) {  // from one second on
        float peak = 0.0f;
        for (auto s : model->frames[f]) peak = std::max(peak, std::abs(s / 32768.0f));
        EXPECT_LE(peak, 0.06f) << "frame " << f;
    }
    for (float w : run.canceller->weights) ASSERT_TRUE(std::isfinite(w));
}
