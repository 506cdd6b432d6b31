// Frame-to-wire delay of a live stream: frames go in at the pipeline's pace (one 256-sample frame
// every 16 ms) while the fake service answers every frame with a large batch of non-final words,
// so the stream's reader and parser stay busy. Prints the delay from the session's queue to the
// service's socket (target: well under one frame, 16 ms, at the 99th percentile).
//
//   live_stream_bench [frames] [words per answer]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_stt.h"
#include "meetings/session.h"
#include "meetings_env.h"

using namespace brisko;
using namespace brisko::test;
using Steady = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
    const std::size_t words = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;

    MeetingsEnv env({.speed = 1});
    env.sign_in();
    fake::FakeStt stt;
    env.core->extra_ca_pem = stt.ca_pem();

    std::vector<fake::SttToken> chatter;
    for (std::size_t i = 0; i < words; ++i) {
        chatter.push_back({.text = " word", .start_ms = 0, .end_ms = 10, .is_final = false});
    }
    fake::SttScript script;
    const std::string answer = fake::FakeStt::tokens(chatter);
    for (std::size_t i = 1; i <= frames; ++i) script.after_frame[i] = {fake::SttStep::send(answer)};
    stt.set_script(script);

    SttSession session{.provider = "soniox",
                       .ws_url = stt.url(),
                       .api_key = "stt-test-key",
                       .model = "stt-rt",
                       .config = nullptr};
    auto queue = make_queue<SttInput>(env.runtime->executor());
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto done = env.start(run_stt_stream(env.m, *Uuid::parse(fake::FakeService::kOrgId),
                                         *Uuid::parse("0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11"),
                                         session, {"en"}, meeting_audio::StreamKind::Microphone,
                                         sent, std::move(queue.second)));
    if (!stt.wait_for([&] { return !stt.connections().empty(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the stream did not connect\n");
        return 1;
    }

    std::vector<double> delays_ms;
    auto next = Steady::now();
    for (std::size_t i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(16);
        const auto t0 = Steady::now();
        queue.first.send(SttSamples{std::vector<float>(256, 0.25f), 5000 + 16 * i});
        const bool arrived = stt.wait_for(
            [&] { return stt.connections()[0].audio_frames == i + 1; }, std::chrono::seconds(10));
        if (!arrived) {
            std::fprintf(stderr, "frame %zu never arrived\n", i);
            return 1;
        }
        delays_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    queue.first.send(SttEndOfAudio{});
    done.wait_for(std::chrono::seconds(30));

    std::sort(delays_ms.begin(), delays_ms.end());
    const auto at = [&](double q) {
        return delays_ms[std::min(
            delays_ms.size() - 1,
            static_cast<std::size_t>(q * static_cast<double>(delays_ms.size())))];
    };
    std::printf(
        "%zu frames, %zu words per answer (%zu bytes): frame-to-wire median %.2f ms, p99 %.2f ms, "
        "max %.2f ms (target: p99 under 16 ms)\n",
        frames, words, answer.size(), at(0.5), at(0.99), delays_ms.back());
    return at(0.99) < 16.0 ? 0 : 1;
}
