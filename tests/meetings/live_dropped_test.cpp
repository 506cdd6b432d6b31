// A live meeting on spoken WAV files whose speech-to-text connections drop mid-meeting, without a
// close frame: each stream reopens on a fresh session from the service, the HUD's warning comes
// and goes, and the service receives every stream's segments in order, before and after the drop,
// numbered on without a gap or a repeat. The meeting runs in real time; the streams' waits run on
// manual time, and each back-off ends when the test moves the time past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>

#include "live_env.h"
#include "manual_timers.h"
#include "meetings/session.h"
#include "spoken_files.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
namespace ma = meeting_audio;
using fake::FakeStt;
using fake::SttScript;
using fake::SttStep;
using nlohmann::json;

TEST(LiveDropped, SegmentsAfterADroppedConnectionReachTheServiceInOrder) {
    ManualTimers timers;  // before the meeting arms a timer
    MeetingsEnv env({.speed = 1});
    env.sign_in_for_meetings();
    FakeStt stt;
    use_live_notes(env, stt);
    // The first connection of each stream hears a sentence, then the start of another, and a
    // second of speech later drops (the client has long read those words by then: a drop while
    // they are on the way may lose them in the network); the connection that replaces it hears
    // one more sentence.
    SttScript before;
    before.after_frame[1] = {SttStep::send(
        FakeStt::tokens({{.text = "first", .start_ms = 0, .end_ms = 100}, {.text = "<fin>"}}))};
    before.after_frame[15] = {
        SttStep::send(FakeStt::tokens({{.text = "kept", .start_ms = 150, .end_ms = 200}}))};
    before.after_frame[60] = {SttStep::drop()};
    SttScript after;
    after.after_frame[1] = {SttStep::send(
        FakeStt::tokens({{.text = "second", .start_ms = 0, .end_ms = 100}, {.text = "<fin>"}}))};
    stt.set_scripts({before, before, after});

    // Paced in real time, so the speech goes on well past the drop.
    const auto me = speech_file(env.dir.path(), "me.wav",
                                "Let us look at the budget for the spring, then the hiring plan "
                                "for the new team, and then the office move in the summer.");
    const auto them = speech_file(env.dir.path(), "them.wav",
                                  "The numbers are ready, and the new team starts in April with "
                                  "four people, two of them in the new office.");
    CaptureSetup capture{ma::FileSource{me.string(), 1.0f}, ma::FileSource{them.string(), 1.0f},
                         ""};

    auto meeting = env.start(run_meeting_session(env.m, std::nullopt, capture));
    // Each stream's back-off after its drop (a second, spread by up to a fifth) runs out once
    // the stream has armed it; the keepalive ticks (15 s) stay ahead.
    for (std::size_t n = 1; n <= 2; ++n) {
        std::vector<std::chrono::nanoseconds> backoffs;
        ASSERT_TRUE(eventually(
            [&] {
                backoffs.clear();
                for (auto w : timers.waits())
                    if (w >= 800ms && w <= 1200ms) backoffs.push_back(w);
                return backoffs.size() >= n;
            },
            60s))
            << "back-off " << n << "; waits armed: " << describe_waits(timers.waits())
            << "; connections: " << describe_connections(stt.connections());
        timers.move(backoffs[n - 1]);
    }
    ASSERT_EQ(meeting.wait_for(120s), std::future_status::ready);
    meeting.get();

    EXPECT_EQ(env.m->data.lock()->error, std::nullopt);
    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_TRUE(meetings[0].ended);
    // One fresh session per stream, asked for after the drop.
    auto streams = meetings[0].stt_streams;
    ASSERT_EQ(streams.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(streams.begin(), streams.begin() + 2),
              (std::vector<std::string>{"me", "them"}));
    std::sort(streams.begin() + 2, streams.end());
    EXPECT_EQ(std::vector<std::string>(streams.begin() + 2, streams.end()),
              (std::vector<std::string>{"me", "them"}));
    const auto conns = stt.connections();
    ASSERT_EQ(conns.size(), 4u);
    for (std::size_t i = 2; i < conns.size(); ++i) {
        EXPECT_TRUE(conns[i].accepted);
        EXPECT_GE(conns[i].audio_frames, 1u);
        ASSERT_FALSE(conns[i].events.empty());
        EXPECT_EQ(conns[i].events.back().kind, fake::SttEvent::Kind::end);
    }

    for (const std::string stream : {"me", "them"}) {
        SCOPED_TRACE(stream);
        std::vector<json> posts;
        for (const auto& p : meetings[0].segments)
            if (p["stream"] == stream) posts.push_back(p);
        ASSERT_FALSE(posts.empty());
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < posts.size(); ++i) {
            EXPECT_EQ(posts[i]["seq"], i) << posts[i];
            for (const auto& s : posts[i]["segments"]) texts.push_back(s["text"]);
        }
        // The half-said sentence the service had made final before the drop is kept too.
        EXPECT_EQ(texts, (std::vector<std::string>{"first", "kept", "second"}));
        EXPECT_TRUE(posts.back()["segments"].empty());
        EXPECT_GT(posts.back()["audio_seconds"].get<double>(), 1.0) << posts.back();
    }

    // Each stream's warning showed while it was away (alone, or beside the other's while both
    // were), and none was left once both were back.
    std::set<std::string> shown;
    json last_recording_warning = "none seen";
    for (const auto& e : env.shell.events("meeting-changed")) {
        const json state = json::parse(e);
        if (state["warning"].is_string()) shown.insert(state["warning"].get<std::string>());
        const json s = state["session"];
        if (s.is_object() && s["phase"] == "recording") last_recording_warning = state["warning"];
    }
    const std::string mic_away =
        "The live transcript of the microphone dropped; keeping the audio…";
    const std::string system_away =
        "The live transcript of the system audio dropped; keeping the audio…";
    const std::string both =
        "Microphone: live transcript dropped; keeping the audio…\n"
        "System audio: live transcript dropped; keeping the audio…";
    for (const auto& w : shown) EXPECT_TRUE(w == mic_away || w == system_away || w == both) << w;
    EXPECT_TRUE(shown.contains(mic_away) || shown.contains(both)) << json(shown).dump();
    EXPECT_TRUE(shown.contains(system_away) || shown.contains(both)) << json(shown).dump();
    EXPECT_TRUE(last_recording_warning.is_null()) << last_recording_warning;
}

}  // namespace
}  // namespace brisko::test
