// The meeting session: its start texts one by one, the meeting it creates, the mode it picks,
// the WAV passages and the offline text; then whole sessions on files and on a real PulseAudio
// daemon against the fake service.
#include "meetings/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstring>
#include <fstream>
#include <set>

#include "audio_test_support.h"
#include "child_process.h"
#include "core/async.h"
#include "core/windows.h"
#include "meetings/meetings.h"
#include "meetings_env.h"
#include "pulse_daemon.h"
#include "testing/log_capture.h"
#include "wav_fields.h"

namespace brisko::test {
namespace {

// Plays a file into one of the private sound server's devices, as a person or a call would.
int play(const audio_test::PulseDaemon& daemon, const std::filesystem::path& file,
         const std::string& device) {
    return ChildProcess::run(
        {"paplay", "--server=" + daemon.server(), "--device=" + device, file.string()},
        daemon.env());
}

namespace ma = meeting_audio;
using fake::FakeService;
using fake::Reply;
using nlohmann::json;

using audio_test::u16_at;
using audio_test::u32_at;

// ---- pure pieces

TEST(WavPassage, HeaderThenSixteenBitSamplesInOneExactBuffer) {
    const std::vector<float> samples{0.0f, 0.5f, -1.0f, 2.0f};
    const std::string wav = wav_passage(samples);
    ASSERT_EQ(wav.size(), 44u + 8u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), 36u + 8u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);
    EXPECT_EQ(u16_at(wav, 22), 1u);
    EXPECT_EQ(u32_at(wav, 24), 16000u);
    EXPECT_EQ(u32_at(wav, 28), 32000u);
    EXPECT_EQ(u16_at(wav, 32), 2u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32_at(wav, 40), 8u);
    // 0, 0.5 × 32767 = 16383.5 rounded away from zero, −32767, and 2 clamped to 32767.
    const std::vector<std::int16_t> expected{0, 16384, -32767, 32767};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(static_cast<std::int16_t>(u16_at(wav, 44 + 2 * i)), expected[i]) << i;
    EXPECT_EQ(wav_passage({}).size(), 44u);
}

// The buffer is made once at its final size: had it grown while being written, it would have
// room to spare (growing at least doubles it).
TEST(WavPassage, OneBufferOfExactlyTheHeaderAndTheSamples) {
    for (const std::size_t n : {0u, 1u, 160u, 16000u}) {
        const std::string wav = wav_passage(std::vector<float>(n, 0.25f));
        EXPECT_EQ(wav.size(), 44u + 2 * n) << n;
        EXPECT_EQ(wav.capacity(), wav.size()) << n;
    }
}

// ---- the recording loop's wait, raced from the runtime's other threads

// Sends `before` events, the stop, `after` events, then closes the queue; each event carries its
// place in the order. Built outside the coroutine that posts it.
std::function<void()> producer(QueueSender<ma::AudioEvent> tx, Notify& stop, std::size_t before,
                               std::size_t after) {
    return [tx = std::move(tx), &stop, before, after]() mutable {
        for (std::size_t i = 0; i < before; ++i) tx.send(ma::PauseEvent{i});
        stop.notify_one();
        for (std::size_t i = before; i < before + after; ++i) tx.send(ma::PauseEvent{i});
        tx.close();
    };
}

struct Lost {
    std::size_t stops = 0;   // trials that never saw their stop, or saw it twice
    std::size_t events = 0;  // events missing or out of order, over all trials
};

// The loop as the session runs it: the stop and the next event raced until the stop has come,
// then the events alone until the queue closes.
boost::asio::awaitable<Lost> race(boost::asio::any_io_executor pool, std::size_t before,
                                  std::size_t after, int trials) {
    const auto ex = co_await boost::asio::this_coro::executor;
    Lost lost;
    for (int t = 0; t < trials; ++t) {
        Notify stop;
        auto [tx, rx] = make_queue<ma::AudioEvent>(ex);
        boost::asio::post(pool, producer(std::move(tx), stop, before, after));
        std::size_t stops = 0;
        std::size_t next = 0;
        for (;;) {
            std::optional<std::optional<ma::AudioEvent>> event;
            if (stops == 0) {
                LoopTurn turn = co_await next_stop_or_event(stop, rx);
                if (turn.stop) ++stops;
                event = std::move(turn.event);
                if (!event) continue;
            } else {
                event = co_await rx.receive();
            }
            if (!*event) break;
            if (std::get<ma::PauseEvent>(**event).ms != next) ++lost.events;
            ++next;
        }
        if (stops != 1) ++lost.stops;
        if (next != before + after) lost.events += before + after - next;
    }
    co_return lost;
}

TEST(RecordingLoopWait, NeitherAStopNorAnEventIsEverDropped) {
    struct Case {
        std::string name;
        std::size_t before;  // events sent before the stop
        std::size_t after;   // events sent after it
    };
    const std::vector<Case> cases{{"a stop alone", 0, 0},
                                  {"a stop behind a busy queue", 16, 0},
                                  {"a stop amid events", 4, 4},
                                  {"a stop before a burst", 0, 16}};
    constexpr int kTrials = 2000;
    CoreEnv env;
    for (const auto& c : cases) {
        const Lost lost =
            env.run(on_own_strand(race(env.runtime->executor(), c.before, c.after, kTrials)));
        EXPECT_EQ(lost.stops, 0u) << c.name;
        EXPECT_EQ(lost.events, 0u) << c.name;
    }
}

constexpr const char* kLinuxPermission =
    "Brisko can't use the microphone. Check that no other setting blocks it (PulseAudio or "
    "PipeWire access), then try again.";

TEST(MicrophoneFailureText, PermissionLikeErrorsGetTheLinuxWordingOthersTheirOwnText) {
    struct Case {
        std::string error;
        std::string text;
    };
    const std::vector<Case> cases{
        {"the Microphone access was DENIED", kLinuxPermission},
        {"microphone: permission missing", kLinuxPermission},
        {"Operation not permitted for the microphone", kLinuxPermission},
        {"couldn't open the microphone: Access denied", kLinuxPermission},
        // PulseAudio's text alone names no device.
        {"Access denied", kLinuxPermission},
        {"no microphone found", "Couldn't start listening: no microphone found"},
        {"permission denied", "Couldn't start listening: permission denied"},
        {"", "Couldn't start listening: "},
    };
    for (const auto& c : cases) EXPECT_EQ(microphone_failure_text(c.error), c.text) << c.error;
}

TEST(OfflineText, PluralFollowsTheNumberWaiting) {
    const std::string tail =
        " waiting, encrypted on this laptop. Your notes will be written when you're back online "
        "(keep Brisko running).";
    EXPECT_EQ(offline_text(0),
              "You seem to be offline: 0 bits of speech from this call are" + tail);
    EXPECT_EQ(offline_text(1), "You seem to be offline: 1 bit of speech from this call is" + tail);
    EXPECT_EQ(offline_text(3),
              "You seem to be offline: 3 bits of speech from this call are" + tail);
}

TEST(LevelsDue, AtMostOncePerInterval) {
    const MonoTime t0{};
    struct Case {
        std::chrono::nanoseconds since;
        bool due;
    };
    const std::vector<Case> cases{
        {0ms, false}, {50ms, false}, {89'999us, false}, {90ms, true}, {140ms, true}};
    for (const auto& c : cases)
        EXPECT_EQ(levels_due(t0, t0 + c.since, 90ms), c.due) << c.since.count();
}

// The engine reports levels every 100 ms for as long as notes are taken. While nobody speaks only
// the first quiet report goes out: the pill lays its bars down and then rests, where a push ten
// times a second kept its window's page (and every other local page) awake for nothing.
TEST(LevelsNews, WhileNobodySpeaksOnlyTheFirstQuietReportGoesOut) {
    const std::vector<std::pair<bool, bool>> table{
        // (quiet, last push quiet) -> worth a push
        {false, false},
        {false, true},
        {true, false},
    };
    for (const auto& [quiet, quiet_sent] : table) EXPECT_TRUE(levels_news(quiet, quiet_sent));
    EXPECT_FALSE(levels_news(true, true));

    // A call's reports, every 100 ms: quiet, someone speaks, quiet again.
    const std::string speaking = "....SSSS.....S...";
    const MonoTime t0{};
    MonoTime last{};
    bool quiet_sent = false;
    std::string pushed;
    for (std::size_t i = 0; i < speaking.size(); ++i) {
        const MonoTime now = t0 + 100ms * static_cast<int>(i + 1);
        const bool quiet = speaking[i] == '.';
        const bool push = levels_due(last, now, 90ms) && levels_news(quiet, quiet_sent);
        if (push) {
            last = now;
            quiet_sent = quiet;
        }
        pushed += push ? speaking[i] : ' ';
    }
    EXPECT_EQ(pushed, ".   SSSS.    S.  ");
}

TEST(DeviceWarning, ADeviceBackTakesAwayOnlyItsOwnWarning) {
    using ma::StreamKind;
    const std::string mic = "The microphone stopped; reconnecting…";
    const std::string system = "The system audio stopped; reconnecting…";
    const std::string other_side = "No microphone · noting the other side";
    const std::string disk = "Some speech couldn't be stored";
    struct Case {
        const char* name;
        std::optional<std::string> shown;
        StreamKind stream;
        bool lost;
        std::array<bool, 2> away;  // after the change
        std::optional<std::string> warning;
        bool system_open = true;  // false: the meeting never had the system audio
    };
    const std::vector<Case> cases{
        // The notes go on with the other side alone, and say so.
        {"microphone lost", std::nullopt, StreamKind::Microphone, true, {true, false}, other_side},
        {"microphone lost in a meeting without system audio",
         std::nullopt,
         StreamKind::Microphone,
         true,
         {true, false},
         mic,
         false},
        {"microphone lost while the system audio is away too",
         system,
         StreamKind::Microphone,
         true,
         {true, true},
         mic},
        {"system audio lost while the microphone is away",
         other_side,
         StreamKind::SystemAudio,
         true,
         {true, true},
         system},
        {"system audio lost over another warning",
         disk,
         StreamKind::SystemAudio,
         true,
         {false, true},
         system},
        {"microphone back, nothing else away",
         mic,
         StreamKind::Microphone,
         false,
         {false, false},
         std::nullopt},
        {"microphone back, system audio still away",
         mic,
         StreamKind::Microphone,
         false,
         {false, true},
         system},
        {"system audio back, microphone still away",
         system,
         StreamKind::SystemAudio,
         false,
         {true, false},
         other_side},
        {"system audio back over the microphone's warning",
         mic,
         StreamKind::SystemAudio,
         false,
         {true, false},
         other_side},
        {"microphone back, its other-side warning goes",
         other_side,
         StreamKind::Microphone,
         false,
         {false, false},
         std::nullopt},
        {"back while another warning shows",
         disk,
         StreamKind::Microphone,
         false,
         {false, false},
         disk},
        {"back while the other device's warning shows",
         system,
         StreamKind::Microphone,
         false,
         {false, true},
         system},
    };
    for (const auto& c : cases)
        EXPECT_EQ(warning_after_device_change(c.shown, c.stream, c.lost, c.away, c.system_open),
                  c.warning)
            << c.name;
}

// ---- sessions against the fake service

// Writes a mono 16 kHz WAV of `seconds` of silence.
std::string silence_file(const std::filesystem::path& dir, int seconds) {
    const auto path = dir / "silence.wav";
    const auto bytes = audio_test::wav_s16(std::vector<float>(16000 * seconds, 0.0f), 16000);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

struct SessionEnv : MeetingsEnv {
    SessionEnv() { sign_in_for_meetings(); }
    // A microphone that can't open, for cases that end before or at the capture.
    CaptureSetup failing_capture(const std::string& name = "none.wav") const {
        return {ma::FileSource{(dir.path() / name).string()},
                ma::FileSource{(dir.path() / "none.wav").string()}, ""};
    }
    void run_session(std::optional<CallApp> app, CaptureSetup capture) {
        run(run_meeting_session(m, std::move(app), std::move(capture)));
    }
    std::optional<std::string> error() { return m->data.lock()->error; }
    bool has_session() { return m->data.lock()->session.has_value(); }
};

struct StartCase {
    std::string name;
    std::function<void(SessionEnv&)> script;
    std::string error;  // exact, or the beginning when `prefix`
    bool prefix = false;
    bool meeting_deleted = false;  // a meeting was created, then deleted
};

class SessionStartFails : public ::testing::TestWithParam<StartCase> {};

TEST_P(SessionStartFails, EndsWithItsTextAndNoSession) {
    const auto& c = GetParam();
    SessionEnv env;
    c.script(env);
    env.run_session(std::nullopt, env.failing_capture());

    const auto error = env.error();
    ASSERT_TRUE(error.has_value());
    if (c.prefix) {
        EXPECT_TRUE(error->starts_with(c.error)) << *error;
    } else {
        EXPECT_EQ(*error, c.error);
    }
    EXPECT_FALSE(env.has_session());
    // The HUD came up for the start, and the first publish showed the session starting.
    const auto huds = env.shell.calls("open_window");
    ASSERT_FALSE(huds.empty());
    EXPECT_EQ(huds[0].label, "meeting-hud");
    EXPECT_EQ(huds[0].payload, "hud.html");
    const auto events = env.shell.events("meeting-changed");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(json::parse(events.front())["session"]["phase"], "starting");
    EXPECT_EQ(json::parse(events.back())["error"], *error);
    // With the HUD gone, whatever the start came from (the tray, the offer), the settings window
    // comes up, its page already holding the text.
    const auto all = env.shell.calls();
    const auto settings =
        std::ranges::find_if(all, [](const auto& call) { return call.op == "show_settings"; });
    ASSERT_NE(settings, all.end()) << "the settings window shows the text";
    EXPECT_EQ(env.shell.calls("show_settings").size(), 1u);
    const auto last_event = std::ranges::find_if(all.rbegin(), all.rend(), [](const auto& call) {
        return call.op == "emit" && call.event == "meeting-changed";
    });
    EXPECT_LT(last_event.base() - all.begin(), settings - all.begin() + 1);
    const auto meetings = env.svc.meetings();
    if (c.meeting_deleted) {
        ASSERT_EQ(meetings.size(), 1u);
        EXPECT_TRUE(meetings[0].deleted);
    } else {
        EXPECT_TRUE(meetings.empty());
    }
}

// A file where the spool's folder should be.
void block_spool(SessionEnv& env) {
    std::ofstream(env.dir.path() / "meeting-spool") << "not a folder";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SessionStartFails,
    ::testing::Values(
        StartCase{
            "OrgUnavailable",
            [](SessionEnv& e) { e.svc.on("GET", "/v1/me", Reply::json(500, {{"title", "down"}})); },
            "Couldn't reach Brisko: down"},
        StartCase{"CreateRefused",
                  [](SessionEnv& e) {
                      e.svc.on("POST", meetings_path(),
                               Reply::json(403, {{"detail", "notes are off for you"}}));
                  },
                  "Couldn't start notes: notes are off for you"},
        StartCase{"AnswerWithoutId",
                  [](SessionEnv& e) {
                      e.svc.on("POST", meetings_path(),
                               Reply::json(201, {{"status", "recording"}}));
                  },
                  "Couldn't start notes: no meeting id"},
        StartCase{"AnswerWithAnIdThatIsNoUuid",
                  [](SessionEnv& e) {
                      e.svc.on("POST", meetings_path(), Reply::json(201, {{"id", "m-17"}}));
                  },
                  "Couldn't start notes: no meeting id"},
        StartCase{"SpoolFolderUnusable", block_spool,
                  "Couldn't prepare a private folder for speech waiting to upload: ", true, true}),
    [](const auto& info) { return info.param.name; });

TEST(SessionCreate, BodyKeysInOrderAndAFreshIdempotencyKey) {
    struct Case {
        std::optional<CallApp> app;
        std::optional<std::string> language;
        std::string body;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, R"({"app":"","language":null,"platform":"other"})"},
        {CallApp{"zoom", "zoom", "Zoom"}, "de",
         R"({"app":"zoom","language":"de","platform":"zoom"})"},
    };
    std::set<std::string> keys;
    for (const auto& c : cases) {
        SessionEnv env;
        env.m->data.lock()->settings.language = c.language;
        env.run_session(c.app, env.failing_capture());
        const auto creates = env.svc.requests("POST", meetings_path());
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0].body, c.body);
        EXPECT_EQ(creates[0].header("Content-Type"), "application/json");
        const auto key = creates[0].header("Idempotency-Key").value_or("");
        ASSERT_EQ(key.size(), 36u) << key;
        EXPECT_EQ(key[14], '4') << key;
        EXPECT_NE(std::string("89ab").find(key[19]), std::string::npos) << key;
        EXPECT_EQ(Uuid::parse(key)->to_string(), key);
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), cases.size());
}

TEST(SessionMode, SpeechToTextSessionsAskedOnlyForTheLiveProviderMeFirst) {
    struct Case {
        std::string provider;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases{{"openrouter", {}}, {"Soniox", {}}, {"soniox", {"me", "them"}}};
    for (const auto& c : cases) {
        SessionEnv env;
        env.m->data.lock()->settings.provider = c.provider;
        env.run_session(std::nullopt, env.failing_capture());
        const auto meetings = env.svc.meetings();
        ASSERT_EQ(meetings.size(), 1u) << c.provider;
        EXPECT_EQ(meetings[0].stt_streams, c.asked) << c.provider;
    }
}

// From here on the sessions get past the spool, so they need the uploads and the end of a
// meeting as well as the session.

TEST(SessionCapture, MicrophoneThatCannotOpenEndsTheSessionAndDeletesTheMeeting) {
    struct Case {
        std::string file;
        std::function<std::string(const std::string& path)> text;
    };
    const std::vector<Case> cases{
        {"none.wav",
         [](const std::string& path) {
             return "Couldn't start listening: " + path +
                    ": No such file or directory (os error 2)";
         }},
        // The detection reads the whole text, the device's name included.
        {"microphone-denied.wav", [](const std::string&) { return kLinuxPermission; }},
    };
    for (const auto& c : cases) {
        SessionEnv env;
        env.run_session(std::nullopt, env.failing_capture(c.file));
        EXPECT_EQ(env.error(), c.text((env.dir.path() / c.file).string()));
        EXPECT_FALSE(env.has_session());
        const auto meetings = env.svc.meetings();
        ASSERT_EQ(meetings.size(), 1u);
        EXPECT_TRUE(meetings[0].deleted);
        EXPECT_FALSE(meetings[0].ended);
    }
}

// A start that throws instead of answering ends the session like a failed start; an exception
// without text must not pass for an engine that started.
TEST(SessionCapture, AStartThatThrowsEndsTheSessionWhateverItsText) {
    struct Case {
        std::string thrown;
        std::string error;
    };
    const std::vector<Case> cases{{"", "Couldn't start listening: "},
                                  {"the audio engine is gone", "the audio engine is gone"}};
    for (const auto& c : cases) {
        SessionEnv env;
        CaptureSetup capture{ma::FileSource{silence_file(env.dir.path(), 2), 1.0f},
                             ma::FileSource{silence_file(env.dir.path(), 2), 1.0f}, ""};
        env.run(run_meeting_session(env.m, std::nullopt, capture,
                                    [text = c.thrown] { throw std::runtime_error(text); }));
        EXPECT_EQ(env.error(), c.error) << c.thrown;
        EXPECT_FALSE(env.has_session()) << c.thrown;
        const auto meetings = env.svc.meetings();
        ASSERT_EQ(meetings.size(), 1u) << c.thrown;
        EXPECT_TRUE(meetings[0].deleted) << c.thrown;
        EXPECT_FALSE(meetings[0].ended) << c.thrown;
    }
}

// Waits for the session to record, then stops it and waits for the task.
bool recording_or_failed(SessionEnv& env) {
    auto d = env.m->data.lock();
    return d->error || (d->session && d->session->phase == SessionPhase::recording);
}

// A start that failed gives back its error instead of a snapshot.
json record_then_stop(SessionEnv& env, std::future<void>& task) {
    EXPECT_TRUE(eventually([&] { return recording_or_failed(env); }));
    if (!env.has_session()) {
        task.wait();
        return env.error().value_or("no session");
    }
    json snapshot = json::parse(meeting_state_json(meeting_snapshot(*env.m)));
    stop_taking_notes(*env.m);
    EXPECT_EQ(task.wait_for(60s), std::future_status::ready);
    return snapshot;
}

TEST(SessionCapture, SystemAudioMissingLeavesTheMicrophoneAndSaysSoFirst) {
    SessionEnv env;
    CaptureSetup capture{ma::FileSource{silence_file(env.dir.path(), 60), 1.0f},
                         ma::FileSource{(env.dir.path() / "gone.wav").string()}, ""};
    auto task = env.start(run_meeting_session(env.m, std::nullopt, capture));
    // The notice is read by the recording loop, so it shows once recording has begun.
    EXPECT_TRUE(eventually([&] {
        auto d = env.m->data.lock();
        return d->error || (d->session && d->session->mic_only);
    }));
    const json snapshot = record_then_stop(env, task);
    ASSERT_TRUE(snapshot.is_object()) << snapshot;

    EXPECT_EQ(snapshot["session"]["mic_only"], true);
    // The start is the core's wall time, which the test clock holds still.
    EXPECT_EQ(snapshot["session"]["started_at"], env.clock->now_ms());
    EXPECT_EQ(snapshot["session"]["mode"], "chunks");
    const std::string warning = snapshot["warning"];
    EXPECT_TRUE(warning.starts_with(
        "Only your microphone is being used: " + (env.dir.path() / "gone.wav").string() + ": "))
        << warning;
    // The notice is the engine's first event: its publish comes before any levels.
    bool warned = false;
    for (const auto& c : env.shell.calls("emit")) {
        if (c.event == "meeting-changed" && !json::parse(c.payload)["warning"].is_null())
            warned = true;
        if (c.event == "meeting-levels") {
            EXPECT_TRUE(warned);
            break;
        }
    }
    EXPECT_TRUE(warned);
    EXPECT_FALSE(env.has_session());
    ASSERT_EQ(env.svc.meetings().size(), 1u);
    EXPECT_TRUE(env.svc.meetings()[0].ended);
}

// The engine is joined on the blocking pool once its files have ended; when the runtime stops
// before that job ran (both of the pool's threads busy until then), the engine is still stopped
// and joined, and the process goes on.
TEST(SessionCapture, AnEngineWhoseJoinTheRuntimesEndDroppedIsStillStopped) {
    SessionEnv env;
    CaptureSetup capture{ma::FileSource{silence_file(env.dir.path(), 3), 1.0f},
                         ma::FileSource{silence_file(env.dir.path(), 3), 1.0f}, ""};
    auto task = env.start(run_meeting_session(env.m, std::nullopt, capture));
    ASSERT_TRUE(eventually([&] { return recording_or_failed(env); }));
    ASSERT_TRUE(env.has_session()) << env.error().value_or("");

    // Both blocking threads held from now until the pool has been told to stop.
    std::atomic<int> held = 0;
    std::atomic<bool> release = false;
    for (int i = 0; i < 2; ++i) {
        boost::asio::post(env.runtime->blocking_pool(), [&] {
            ++held;
            release.wait(false);
        });
    }
    ASSERT_TRUE(eventually([&] { return held == 2; }));
    ASSERT_EQ(task.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(env.has_session());
    EXPECT_EQ(env.error(), std::nullopt);

    env.runtime->blocking_pool().stop();
    release = true;
    release.notify_all();
    env.runtime->stop();
}

TEST(SessionMode, OneSpeechToTextSessionRefusedMeansPassagesForBoth) {
    SessionEnv env;
    env.m->data.lock()->settings.provider = "soniox";
    const json stt = {{"provider", "soniox"},
                      {"ws_url", "wss://127.0.0.1:9/never"},
                      {"api_key", "k"},
                      {"model", "m"}};
    std::vector<std::string> asked;
    std::mutex asked_mutex;
    // The service has a session for "me" only; the rest of the meeting's routes answer as usual.
    env.svc.on_prefix("POST", meetings_path() + "/", [&](const fake::Request& r) {
        if (r.path.ends_with("/stt-session")) {
            const std::string stream = r.json().value("stream", "");
            std::lock_guard g(asked_mutex);
            asked.push_back(stream);
            return stream == "me" ? Reply::json(200, stt)
                                  : Reply::json(409, {{"detail", "no live transcription"}});
        }
        return r.path.ends_with("/end") ? Reply::json(200, {{"status", "processing"}})
                                        : Reply::json(201, json::object());
    });
    CaptureSetup capture{ma::FileSource{silence_file(env.dir.path(), 60), 1.0f},
                         ma::FileSource{silence_file(env.dir.path(), 60), 1.0f}, ""};
    auto task = env.start(run_meeting_session(env.m, std::nullopt, capture));
    const json snapshot = record_then_stop(env, task);
    ASSERT_TRUE(snapshot.is_object()) << snapshot;
    EXPECT_EQ(snapshot["session"]["mode"], "chunks");
    EXPECT_TRUE(snapshot["warning"].is_null());
    std::lock_guard g(asked_mutex);
    EXPECT_EQ(asked, (std::vector<std::string>{"me", "them"}));
}

// ---- a whole passage meeting on a real sound server

// espeak-ng's speech of `text` as a WAV file.
bool speak(const std::filesystem::path& wav, const std::string& text) {
    return ChildProcess::run({"espeak-ng", "-w", wav.string(), text}) == 0;
}

TEST(SessionOnPulse, PassageMeetingUploadsSixteenKilohertzWavsNumberedPerStreamThenEnds) {
    audio_test::PulseDaemon daemon;
    if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
    SessionEnv env;
    const auto me_wav = env.dir.path() / "me.wav";
    const auto them_wav = env.dir.path() / "them.wav";
    ASSERT_TRUE(speak(me_wav, "Let us look at the budget for the spring, then the hiring plan."));
    ASSERT_TRUE(speak(them_wav, "The numbers are ready, and the new team starts in April."));

    CaptureSetup capture{ma::MicrophoneSource{}, ma::SystemAudioSource{}, daemon.server()};
    auto task = env.start(run_meeting_session(env.m, std::nullopt, capture));
    ASSERT_TRUE(eventually([&] { return recording_or_failed(env); }));
    ASSERT_TRUE(env.has_session()) << env.error().value_or("");
    // The person speaks into the microphone, the call plays through the speakers.
    for (const auto& [file, device] :
         {std::pair{me_wav, "mic_in"}, std::pair{them_wav, "speakers"}}) {
        EXPECT_EQ(play(daemon, file, device), 0);
    }
    stop_taking_notes(*env.m);
    ASSERT_EQ(task.wait_for(120s), std::future_status::ready);

    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_TRUE(meetings[0].ended);
    EXPECT_EQ(meetings[0].created["platform"], "other");
    std::map<std::string, std::vector<std::uint32_t>> seqs;
    for (const auto& r :
         env.svc.requests("POST", meetings_path() + "/" + meetings[0].id + "/chunks")) {
        const auto q = r.params();
        seqs[q.at("stream")].push_back(static_cast<std::uint32_t>(std::stoul(q.at("seq"))));
        ASSERT_GE(r.body.size(), 44u);
        EXPECT_EQ(r.body.substr(0, 4), "RIFF");
        EXPECT_EQ(u16_at(r.body, 22), 1u);
        EXPECT_EQ(u32_at(r.body, 24), 16000u);
        EXPECT_EQ(u32_at(r.body, 40), r.body.size() - 44);
        EXPECT_GT(r.body.size(), 44u + 16000u / 2) << "a passage of speech is longer than 250 ms";
    }
    ASSERT_TRUE(seqs.contains("me"));
    ASSERT_TRUE(seqs.contains("them"));
    for (auto& [stream, numbers] : seqs) {
        std::sort(numbers.begin(), numbers.end());
        for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i) << stream;
    }
    EXPECT_FALSE(env.has_session());
    // The speech was shown in the HUD, the one window that shows levels, and in no other.
    std::set<std::string> levels_to;
    for (const auto& c : env.shell.calls("emit"))
        if (c.event == "meeting-levels") levels_to.insert(c.label);
    EXPECT_EQ(levels_to, std::set<std::string>{kHudWindow});
}

// The passages the service has of one stream, by their numbers, in the order they came.
std::vector<std::uint32_t> passage_numbers(SessionEnv& env, const std::string& meeting,
                                           const std::string& stream) {
    std::vector<std::uint32_t> numbers;
    for (const auto& r : env.svc.requests("POST", meetings_path() + "/" + meeting + "/chunks")) {
        const auto q = r.params();
        if (q.at("stream") == stream)
            numbers.push_back(static_cast<std::uint32_t>(std::stoul(q.at("seq"))));
    }
    return numbers;
}

bool warned(SessionEnv& env, const std::string& text) {
    for (const auto& e : env.shell.events("meeting-changed"))
        if (json::parse(e)["warning"] == text) return true;
    return false;
}

// A crashed sound server mid-meeting: the HUD says each device is reconnecting while it is away
// and clears once both are back; the speech after the restart reaches the service as passages
// numbered on from those before, in the same meeting.
TEST(SessionOnPulse, SoundServerKilledAndRestartedMidMeetingLosesOnlyTheGap) {
    audio_test::PulseDaemon daemon;
    if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
    SessionEnv env;
    const auto before_wav = env.dir.path() / "before.wav";
    const auto after_wav = env.dir.path() / "after.wav";
    const auto them_wav = env.dir.path() / "them.wav";
    ASSERT_TRUE(speak(before_wav, "First the budget for the spring, then the hiring plan."));
    ASSERT_TRUE(
        speak(after_wav, "Sorry, my sound went away. As I said, the hiring plan is ready."));
    ASSERT_TRUE(speak(them_wav, "We heard you again. The new team starts in April."));

    CaptureSetup capture{ma::MicrophoneSource{}, ma::SystemAudioSource{}, daemon.server()};
    auto task = env.start(run_meeting_session(env.m, std::nullopt, capture));
    ASSERT_TRUE(eventually([&] { return recording_or_failed(env); }));
    ASSERT_TRUE(env.has_session()) << env.error().value_or("");
    const std::string meeting = env.m->data.lock()->session->meeting_id->to_string();
    ASSERT_EQ(play(daemon, before_wav, "mic_in"), 0);
    ASSERT_TRUE(eventually([&] { return !passage_numbers(env, meeting, "me").empty(); }, 60s));

    const std::string mic_warning = "The microphone stopped; reconnecting…";
    const std::string system_warning = "The system audio stopped; reconnecting…";
    // The microphone may go first, while the other side still comes in.
    const std::string other_side_warning = "No microphone · noting the other side";
    daemon.kill_hard();
    ASSERT_TRUE(eventually([&] {
        return (warned(env, mic_warning) || warned(env, other_side_warning)) &&
               warned(env, system_warning);
    }));
    EXPECT_EQ(env.m->data.lock()->session->phase, SessionPhase::recording);
    ASSERT_TRUE(daemon.restart()) << daemon.skip_reason();
    // Both devices back: the warning is gone, the notes never stopped.
    // The warning is cleared, then the change is published: the HUD's last event follows.
    ASSERT_TRUE(eventually([&] { return !env.m->data.lock()->warning.has_value(); }, 60s));
    EXPECT_TRUE(eventually([&] { return env.last_meeting_event()["warning"].is_null(); }));
    const std::size_t before = passage_numbers(env, meeting, "me").size();

    ASSERT_EQ(play(daemon, after_wav, "mic_in"), 0);
    ASSERT_EQ(play(daemon, them_wav, "speakers"), 0);
    stop_taking_notes(*env.m);
    ASSERT_EQ(task.wait_for(120s), std::future_status::ready);

    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_EQ(meetings[0].id, meeting);
    EXPECT_TRUE(meetings[0].ended);
    for (const std::string stream : {"me", "them"}) {
        auto numbers = passage_numbers(env, meeting, stream);
        std::sort(numbers.begin(), numbers.end());
        ASSERT_FALSE(numbers.empty()) << stream;
        for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i) << stream;
    }
    EXPECT_GT(passage_numbers(env, meeting, "me").size(), before)
        << "the speech after the restart reached the service";
}

// The person's microphone unplugged mid-meeting (its source's module unloaded), the speakers'
// monitor the only input left: the notes go on with the other side alone, and the HUD and the log
// say so; no passage of "me" holds what the speakers play. When a microphone comes again it
// is "me" again and the warning goes.
class SessionMicrophoneGone : public testing::TestWithParam<bool> {};

TEST_P(SessionMicrophoneGone, NoPassageOfMeHoldsTheOtherSide) {
    const bool comes_back = GetParam();
    audio_test::PulseDaemon daemon;
    if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
    SessionEnv env;
    const auto them_wav = env.dir.path() / "them.wav";
    const auto me_wav = env.dir.path() / "me.wav";
    ASSERT_TRUE(speak(them_wav, "The numbers are ready, and the new team starts in April."));
    ASSERT_TRUE(speak(me_wav, "Sorry, my headset went away. The hiring plan is ready."));
    auto pactl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"pactl", "--server=" + daemon.server()});
        return ChildProcess::run(args, daemon.env());
    };

    CaptureSetup capture{ma::MicrophoneSource{}, ma::SystemAudioSource{}, daemon.server()};
    auto task = env.start(run_meeting_session(env.m, std::nullopt, capture));
    // A failed check still ends the notes before the test goes.
    struct EndsNotes {
        SessionEnv& env;
        std::future<void>& task;
        ~EndsNotes() {
            if (task.wait_for(0s) == std::future_status::ready) return;
            stop_taking_notes(*env.m);
            task.wait_for(120s);
        }
    } ends_notes{env, task};
    ASSERT_TRUE(eventually([&] { return recording_or_failed(env); }));
    ASSERT_TRUE(env.has_session()) << env.error().value_or("");
    const std::string meeting = env.m->data.lock()->session->meeting_id->to_string();

    const std::string other_side = "No microphone · noting the other side";
    bool said = false;
    std::vector<std::string> logged;
    {
        LogCapture log;  // holds the test's own output too, until it goes
        const bool unloaded = pactl({"unload-module", "module-remap-source"}) == 0;
        said = unloaded && eventually([&] { return env.m->data.lock()->warning == other_side; });
        logged = log.lines_with("the microphone went away");
    }
    ASSERT_TRUE(said) << env.m->data.lock()->warning.value_or("no warning");
    EXPECT_TRUE(eventually([&] { return warned(env, other_side); }));
    EXPECT_FALSE(logged.empty());
    ASSERT_EQ(play(daemon, them_wav, "speakers"), 0);
    ASSERT_TRUE(eventually([&] { return !passage_numbers(env, meeting, "them").empty(); }, 60s));

    if (comes_back) {
        ASSERT_EQ(pactl({"load-module", "module-remap-source", "master=mic_in.monitor",
                         "source_name=mic"}),
                  0);
        ASSERT_TRUE(eventually([&] { return !env.m->data.lock()->warning.has_value(); }));
        EXPECT_TRUE(eventually([&] { return env.last_meeting_event()["warning"].is_null(); }));
        ASSERT_EQ(play(daemon, me_wav, "mic_in"), 0);
        ASSERT_TRUE(eventually([&] { return !passage_numbers(env, meeting, "me").empty(); }, 60s));
    } else {
        ASSERT_EQ(play(daemon, me_wav, "mic_in"), 0);  // the unplugged headset hears nothing
    }
    const std::size_t them_passages = passage_numbers(env, meeting, "them").size();
    stop_taking_notes(*env.m);
    ASSERT_EQ(task.wait_for(120s), std::future_status::ready);

    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_TRUE(meetings[0].ended);
    // "Them" was said once, on the speakers; every passage of "me" is the person's own speech
    // after the microphone came back.
    EXPECT_EQ(passage_numbers(env, meeting, "them").size(), them_passages);
    EXPECT_EQ(passage_numbers(env, meeting, "me").empty(), !comes_back);
}

INSTANTIATE_TEST_SUITE_P(Roads, SessionMicrophoneGone, testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "UnpluggedThenPluggedIn" : "UnpluggedForGood";
                         });

}  // namespace
}  // namespace brisko::test
