// The echo canceller in the whole pipeline, on speech, with devices that start and deliver as
// real ones do: the microphone opened before the system audio, the system audio's first data
// late or its chunks in bursts. Microphone frames must meet the far end of the same moment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "audio_test_support.h"
#include "echo_corpus.h"
#include "pipeline/pipeline_run.h"
#include "testing/temp_dir.h"

namespace ma = meeting_audio;
using echo_corpus::Signal;

namespace {

constexpr std::uint32_t kRate = 48000;  // both devices
constexpr std::size_t kChunk = kRate / 100;
constexpr double kTick = 0.01;  // seconds between pipeline passes

// Time moves only when the test moves it; the pipeline's idle sleeps return at once.
class TickClock final : public ma::Clock {
  public:
    std::chrono::nanoseconds now() override { return now_; }
    void sleep_for(std::chrono::nanoseconds) override {}
    void set(double seconds) {
        now_ = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
    }

  private:
    std::chrono::nanoseconds now_{0};
};

// WebRTC's decision, and a copy of every frame: "me" exactly as the pipeline analyses it.
class Recording final : public ma::VadModel {
  public:
    explicit Recording(std::shared_ptr<Signal> out) : out_(std::move(out)) {}
    float speech_probability(std::span<const std::int16_t> frame) override {
        for (auto s : frame) out_->push_back(static_cast<float>(s) / 32768.0f);
        return inner_->speech_probability(frame);
    }

  private:
    std::shared_ptr<Signal> out_;
    std::unique_ptr<ma::VadModel> inner_ = ma::make_webrtc_vad_model();
};

enum class Delivery {
    Steady,     // 10 ms chunks as they are captured
    Bursts,     // whatever was captured, every 100 to 250 ms
    LateStart,  // first data 1.5 s after opening, then steady
};

struct Scenario {
    std::string name;
    double mic_lead = 0.0;  // seconds the microphone was opened before the system audio
    Delivery delivery = Delivery::Steady;
    double delay_ms = 60.0;
};

// Everything on one timeline at 48 kHz, from the moment the microphone was opened.
struct World {
    double system_open = 0;     // the pipeline starts then too, as the starter opens both first
    double system_capture = 0;  // the system audio's first captured sample
    double far_begin = 0;       // "them" starts talking
    Signal played;              // what the speakers play
    Signal near;                // the person at the microphone
    Signal mic;                 // echo of `played` plus `near`
    echo_corpus::Span near_span;
};

World make_world(const Scenario& s, const Signal& far, const Signal& near) {
    World w;
    w.system_open = s.mic_lead;
    w.system_capture = s.mic_lead + (s.delivery == Delivery::LateStart ? 1.5 : 0.0);
    w.far_begin = w.system_capture + 0.3;
    const auto at = [](double seconds) { return static_cast<std::size_t>(seconds * kRate); };
    w.played.assign(at(w.far_begin) + far.size() + at(1.0), 0.0f);
    std::copy(far.begin(), far.end(), w.played.begin() + at(w.far_begin));
    // "Me" cuts in five seconds into "them"'s talk.
    w.near.assign(w.played.size(), 0.0f);
    const std::size_t near_at = at(w.far_begin + 5.0);
    std::copy(near.begin(), near.begin() + std::min(near.size(), w.near.size() - near_at),
              w.near.begin() + near_at);
    w.near_span = echo_corpus::speech_span(w.near);
    w.mic = echo_corpus::echo_of(w.played, {s.delay_ms}, kRate);
    for (std::size_t i = 0; i < w.mic.size(); ++i) w.mic[i] += w.near[i];
    return w;
}

struct Outcome {
    Signal me;  // 16 kHz from stream time 0
    std::vector<ma::ChunkEvent> me_chunks;
};

// Feeds both devices tick by tick as the scenario says and runs the pipeline pass by pass.
Outcome run(const Scenario& s, const World& w, bool echo_cancel) {
    auto [mic_tx, mic_rx] = ma::make_channel<ma::CaptureChunk>();
    auto [sys_tx, sys_rx] = ma::make_channel<ma::CaptureChunk>();
    auto [ev_tx, ev_rx] = ma::make_channel<ma::AudioEvent>();
    auto clock = std::make_shared<TickClock>();
    auto me = std::make_shared<Signal>();
    ma::PipelineInputs in;
    in.mic_receiver = std::move(mic_rx);
    in.system_receiver = std::move(sys_rx);
    in.events = std::move(ev_tx);
    in.config.pacing = 1.0f;
    in.config.realtime_events = false;
    in.config.echo_cancel = echo_cancel;
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.clock = clock;
    in.capture_start = std::chrono::nanoseconds(0);
    int made = 0;  // the microphone's model is made first
    in.vad_factory = [&made, me]() -> std::unique_ptr<ma::VadModel> {
        if (made++ == 0) return std::make_unique<Recording>(me);
        return ma::make_webrtc_vad_model();
    };

    std::size_t mic_sent = 0, sys_sent = 0;
    const std::size_t sys_first = static_cast<std::size_t>(w.system_capture * kRate);
    const std::size_t total = w.mic.size();
    auto send_mic_until = [&](std::size_t end) {
        for (; mic_sent + kChunk <= std::min(end, total); mic_sent += kChunk)
            mic_tx.send(
                {Signal(w.mic.begin() + mic_sent, w.mic.begin() + mic_sent + kChunk), kRate});
    };
    auto send_system_until = [&](std::size_t end) {
        for (; sys_first + sys_sent + kChunk <= std::min(end, total); sys_sent += kChunk) {
            const auto from = w.played.begin() + sys_first + sys_sent;
            sys_tx.send({Signal(from, from + kChunk), kRate});
        }
    };

    // What the microphone captured before the pipeline began waits in its channel.
    clock->set(w.system_open);
    send_mic_until(static_cast<std::size_t>(w.system_open * kRate));
    ma::PipelineRun pipeline(std::move(in));
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> burst_gap(0.10, 0.25);
    double next_burst = w.system_capture + burst_gap(rng);
    for (double t = w.system_open;; t += kTick) {
        const auto now = static_cast<std::size_t>(std::llround(t * kRate));
        send_mic_until(now);
        if (t >= w.system_capture) {
            if (s.delivery != Delivery::Bursts) {
                send_system_until(now);
            } else if (t >= next_burst) {
                send_system_until(now);
                next_burst = t + burst_gap(rng);
            }
        }
        clock->set(t);
        EXPECT_TRUE(pipeline.pass());
        if (now >= total) break;
    }
    mic_tx.reset();
    sys_tx.reset();
    while (pipeline.pass()) {
    }
    pipeline.finish();

    Outcome out;
    out.me = *me;
    ma::AudioEvent e;
    while (ev_rx.try_recv(e) == ma::RecvStatus::Value)
        if (auto* c = std::get_if<ma::ChunkEvent>(&e); c && c->stream == ma::StreamKind::Microphone)
            out.me_chunks.push_back(*c);
    return out;
}

double energy(const Signal& s, std::size_t begin, std::size_t end) {
    double sum = 0;
    for (std::size_t i = begin; i < std::min(end, s.size()); ++i) sum += double(s[i]) * s[i];
    return sum;
}

double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

// 48 kHz timeline position to 16 kHz stream time.
std::size_t to_stream(std::size_t at48) { return at48 / 3; }

}  // namespace

class EchoInPipeline : public testing::TestWithParam<Scenario> {};

TEST_P(EchoInPipeline, RemovesTheEchoAndKeepsTheNearTalker) {
    const Scenario& s = GetParam();
    const auto far = echo_corpus::far_talker(kRate);
    ASSERT_TRUE(far.has_value()) << far.error();
    const auto near = echo_corpus::near_talker(kRate);
    ASSERT_TRUE(near.has_value()) << near.error();
    const World w = make_world(s, *far, *near);

    const Outcome on = run(s, w, true);
    const Outcome off = run(s, w, false);
    ASSERT_EQ(on.me.size(), off.me.size());

    // Echo alone, from 2 s after "them" started until "me" cuts in.
    const std::size_t echo_from = to_stream(static_cast<std::size_t>((w.far_begin + 2.0) * kRate));
    const std::size_t near_from = to_stream(w.near_span.begin);
    const std::size_t near_to = to_stream(w.near_span.end);
    const double left =
        db(energy(on.me, echo_from, near_from) / energy(off.me, echo_from, near_from));
    EXPECT_LT(left, -25.0) << "echo left in \"me\", dB";

    // "Me" is sent only around what the person at the microphone said, and all of it. After
    // double talk the filter needs a moment to settle again: a chunk may run on for up to
    // 2.5 s (the voice detector's hangover and trailing silence alone take half a second).
    const std::uint64_t near_ms = near_from / 16, near_end_ms = near_to / 16;
    std::uint64_t covered_ms = 0;
    for (const auto& c : on.me_chunks) {
        const std::uint64_t end_ms = c.start_ms + c.samples.size() / 16;
        EXPECT_GE(c.start_ms + 500, near_ms) << "a chunk of echo at " << c.start_ms << " ms";
        EXPECT_LE(end_ms, near_end_ms + 2500) << "a chunk of echo up to " << end_ms << " ms";
        const std::uint64_t from = std::max(c.start_ms, near_ms),
                            to = std::min(end_ms, near_end_ms);
        if (to > from) covered_ms += to - from;
    }
    EXPECT_GE(covered_ms * 100, (near_end_ms - near_ms) * 95) << "near talk kept, ms";
    // And its sound is kept, not cancelled with the echo: within 3 dB of what was said.
    const double kept = db(energy(on.me, near_from, near_to) /
                           (energy(w.near, w.near_span.begin, w.near_span.end) / 3.0));
    EXPECT_GT(kept, -3.0) << "near talk level, dB";
}

INSTANTIATE_TEST_SUITE_P(
    Devices, EchoInPipeline, testing::ValuesIn([] {
        std::vector<Scenario> out;
        const std::pair<double, const char*> leads[] = {{0.0, "0s"}, {0.5, "0_5s"}, {2.0, "2s"}};
        const std::pair<Delivery, const char*> deliveries[] = {{Delivery::Steady, "steady"},
                                                               {Delivery::Bursts, "bursts"},
                                                               {Delivery::LateStart, "late_start"}};
        for (auto [lead, lead_name] : leads)
            for (auto [delivery, delivery_name] : deliveries)
                for (double delay : {20.0, 60.0, 120.0})
                    out.push_back({std::string("mic_first_") + lead_name + "_" + delivery_name +
                                       "_" + std::to_string(static_cast<int>(delay)) + "ms",
                                   lead, delivery, delay});
        return out;
    }()),
    [](const auto& info) { return info.param.name; });

// The replay tool's way: two files fed by one thread at full speed, no wall clock at all. The
// streams must still reach the pipeline in step, so the canceller adapts as with devices.
TEST(EchoFromFiles, FullSpeedPairKeepsTheStreamsInStep) {
    namespace fs = std::filesystem;
    const auto far = echo_corpus::far_talker(kRate);
    ASSERT_TRUE(far.has_value()) << far.error();
    const auto near = echo_corpus::near_talker(kRate);
    ASSERT_TRUE(near.has_value()) << near.error();
    const World w = make_world({"files", 0.0, Delivery::Steady, 60.0}, *far, *near);
    const brisko::test::TempDir scratch("echo-files");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path dir = scratch.path();
    auto write = [&](const char* name, const Signal& samples) {
        const auto bytes = audio_test::wav_s16(samples, kRate);
        const auto path = (dir / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    };
    const auto mic_path = write("mic.wav", w.mic);
    const auto system_path = write("system.wav", w.played);

    auto [mic_tx, mic_rx] = ma::make_channel<ma::CaptureChunk>();
    auto [sys_tx, sys_rx] = ma::make_channel<ma::CaptureChunk>();
    auto [ev_tx, ev_rx] = ma::make_channel<ma::AudioEvent>();
    auto feeder =
        ma::open_file_pair(ma::FileSource{mic_path, 0.0f}, ma::FileSource{system_path, 0.0f},
                           std::move(mic_tx), std::move(sys_tx));
    ASSERT_TRUE(feeder.has_value()) << feeder.error();
    auto me = std::make_shared<Signal>();
    ma::PipelineInputs in;
    in.mic_receiver = std::move(mic_rx);
    in.system_receiver = std::move(sys_rx);
    in.events = std::move(ev_tx);
    in.config.pacing = std::nullopt;
    in.config.realtime_events = false;
    in.stop = std::make_shared<std::atomic<bool>>(false);
    int made = 0;
    in.vad_factory = [&made, me]() -> std::unique_ptr<ma::VadModel> {
        if (made++ == 0) return std::make_unique<Recording>(me);
        return ma::make_webrtc_vad_model();
    };
    ma::pipeline_thread(std::move(in));
    feeder->close();

    std::vector<ma::ChunkEvent> chunks;
    ma::AudioEvent e;
    while (ev_rx.try_recv(e) == ma::RecvStatus::Value)
        if (auto* c = std::get_if<ma::ChunkEvent>(&e); c && c->stream == ma::StreamKind::Microphone)
            chunks.push_back(*c);
    const std::uint64_t near_ms = to_stream(w.near_span.begin) / 16;
    const std::uint64_t near_end_ms = to_stream(w.near_span.end) / 16;
    ASSERT_FALSE(chunks.empty());
    for (const auto& c : chunks) {
        EXPECT_GE(c.start_ms + 500, near_ms) << "a chunk of echo at " << c.start_ms << " ms";
        EXPECT_LE(c.start_ms + c.samples.size() / 16, near_end_ms + 2500);
    }
    // Echo alone from 2 s on: what is left of it is far below the echo itself.
    const std::size_t from = to_stream(static_cast<std::size_t>((w.far_begin + 2.0) * kRate));
    const std::size_t to = to_stream(w.near_span.begin);
    Signal echo16(w.mic.size() / 3);
    for (std::size_t i = 0; i < echo16.size(); ++i) echo16[i] = w.mic[3 * i];
    EXPECT_LT(db(energy(*me, from, to) / energy(echo16, from, to)), -25.0);
}
