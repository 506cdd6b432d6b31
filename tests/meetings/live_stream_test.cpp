// A live stream against the fake speech-to-text service and the fake Brisko service: what goes
// on the wire, the segments that reach the service in order, the final post with the audio
// length, and every way the stream can stop. The stream's waits (its keepalive tick, the back-off
// before a new connection) run on manual time: they end only when a test moves the time on, to
// the nanosecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "live_env.h"
#include "manual_timers.h"
#include "meetings/session.h"

namespace brisko::test {
namespace {

using fake::FakeService;
using fake::FakeStt;
using fake::Reply;
using fake::SttEvent;
using fake::SttScript;
using fake::SttStep;
using fake::SttToken;
using nlohmann::json;

const Uuid kOrg = *Uuid::parse(FakeService::kOrgId);
const Uuid kMeeting = *Uuid::parse("0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11");
const std::string kSegmentsPath = std::string("/v1/orgs/") + FakeService::kOrgId + "/meetings/" +
                                  kMeeting.to_string() + "/segments";

// A 256-sample frame of 0.5, which is 16384 (0x4000) in 16-bit PCM.
SttSamples frame(std::uint64_t ms) { return SttSamples{std::vector<float>(256, 0.5f), ms}; }
const std::string kFrameBytes = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += std::string("\x00\x40", 2);
    return s;
}();

const std::string kSttSessionPath = std::string("/v1/orgs/") + FakeService::kOrgId + "/meetings/" +
                                    kMeeting.to_string() + "/stt-session";

// The fixed times the tests name.
constexpr std::chrono::seconds kTick{15};         // the keepalive tick, armed as a connection opens
constexpr std::chrono::seconds kQuiet{10};        // a tick sends a keepalive after this long quiet
constexpr std::chrono::seconds kSteadyAfter{30};  // a connection up this long resets the back-off
constexpr std::chrono::seconds kLastAnswers{5};   // after a failed send, the wait for the reader
// A connection open this long after an outage works, words or not: its warning goes.
constexpr std::chrono::seconds kWorkingAfter{15};

struct LiveEnv {
    explicit LiveEnv(fake::FakeSttOptions o = {}, CoreEnvOptions core = {.speed = 1})
        : env(std::move(core)), stt(o) {
        env.sign_in();
        env.core->extra_ca_pem = stt.ca_pem();
    }

    SttSession session() const {
        return SttSession{.provider = "soniox",
                          .ws_url = stt.url(),
                          .api_key = "stt-test-key",
                          .model = "stt-rt-v3",
                          .config = json{{"enable_speaker_diarization", true}}};
    }

    // `queued`: input waiting before the stream starts.
    void start(SttSession s, meeting_audio::StreamKind kind = meeting_audio::StreamKind::Microphone,
               PassageRoad road = {}, std::vector<SttInput> queued = {}) {
        auto q = make_queue<SttInput>(env.runtime->executor());
        input = std::move(q.first);
        for (auto& next : queued) input.send(std::move(next));
        done = env.start(run_stt_stream(env.m, kOrg, kMeeting, std::move(s), {"en", "de"}, kind,
                                        sent, std::move(q.second), std::nullopt, std::move(road)));
    }
    void start() { start(session()); }

    void finish() {
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        done.get();
    }

    // The warning the pages are shown.
    std::optional<std::string> warning() const { return meeting_snapshot(*env.m).warning; }
    // The session the service hands out when the stream asks for a fresh one.
    void fresh_session(std::string key = "stt-key-2") {
        env.svc.set_stt_session(stt_session_answer(stt, std::move(key)));
    }
    // Whether the `n`-th connection has come and sent its configuration.
    bool configured(std::size_t n) const {
        return stt.wait_for(
            [&] {
                const auto conns = stt.connections();
                return conns.size() == n && conns[n - 1].config_text.has_value();
            },
            20s);
    }
    std::size_t sessions_asked() const { return env.svc.count("POST", kSttSessionPath); }
    // The warning of every meeting-changed event, in order.
    std::vector<json> warnings_shown() const {
        std::vector<json> out;
        for (const auto& e : env.shell.events("meeting-changed"))
            out.push_back(json::parse(e).value("warning", json()));
        return out;
    }
    std::vector<json> posts() const {
        std::vector<json> out;
        for (const auto& r : env.svc.requests("POST", kSegmentsPath)) out.push_back(r.json());
        return out;
    }

    ManualTimers timers;  // before the stream arms a timer, and after it is gone
    MeetingsEnv env;
    FakeStt stt;
    Counter sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    QueueSender<SttInput> input;
    std::future<void> done;
};

std::vector<SttEvent::Kind> kinds(const fake::SttConnection& c) {
    std::vector<SttEvent::Kind> out;
    for (const auto& e : c.events) out.push_back(e.kind);
    return out;
}

// The back-off waits the stream armed, in order: every armed wait but the keepalive tick's and
// the wait for the reader after a failed send. (A back-off wait is drawn at random to the
// nanosecond; it is never exactly 15 or 5 s.)
std::vector<std::chrono::nanoseconds> backoff_waits(const LiveEnv& live) {
    std::vector<std::chrono::nanoseconds> out;
    for (auto w : live.timers.waits())
        if (w != kTick && w != kLastAnswers) out.push_back(w);
    return out;
}

// The `n`-th back-off wait (from 1), once the stream has armed it.
std::optional<std::chrono::nanoseconds> armed_backoff(const LiveEnv& live, std::size_t n) {
    std::vector<std::chrono::nanoseconds> waits;
    if (!eventually([&] { return (waits = backoff_waits(live)).size() >= n; })) {
        return std::nullopt;
    }
    return waits[n - 1];
}

// Whether `wait` is a back-off of `base`: the base, spread by up to a fifth either way.
bool backoff_of(std::chrono::nanoseconds wait, std::chrono::seconds base) {
    const std::chrono::nanoseconds b = base;
    return wait >= b * 4 / 5 && wait <= b * 6 / 5;
}

// The base each back-off wait was spread from (0 for a wait that fits none).
std::vector<std::chrono::seconds> bases(const std::vector<std::chrono::nanoseconds>& waits) {
    std::vector<std::chrono::seconds> out;
    for (auto w : waits) {
        std::chrono::seconds base{0};
        for (int b : {1, 2, 4, 8, 16, 32, 60})
            if (backoff_of(w, std::chrono::seconds(b))) base = std::chrono::seconds(b);
        out.push_back(base);
    }
    return out;
}

// Runs out the back-off wait the stream waits in, of `wait`: a nanosecond before its end the
// stream still waits, at its end it asks the service for a new session.
void run_out(LiveEnv& live, std::chrono::nanoseconds wait) {
    const std::size_t asked = live.sessions_asked();
    live.timers.move(wait - 1ns);
    ASSERT_TRUE(live.timers.due_in(1ns));
    EXPECT_EQ(live.sessions_asked(), asked);
    live.timers.move(1ns);
    ASSERT_TRUE(eventually([&] { return live.sessions_asked() == asked + 1; }));
}

// Runs out the stream's back-off waits one after another, each spread from its expected base.
void run_out_backoffs(LiveEnv& live, const std::vector<std::chrono::seconds>& expected) {
    for (std::size_t n = 1; n <= expected.size(); ++n) {
        SCOPED_TRACE(n);
        const auto wait = armed_backoff(live, n);
        ASSERT_TRUE(wait);
        EXPECT_TRUE(backoff_of(*wait, expected[n - 1])) << wait->count();
        ASSERT_NO_FATAL_FAILURE(run_out(live, *wait));
    }
}

// Runs out the stream's first back-off, waits for its second connection, then ends the audio and
// the stream.
void reconnect_then_end(LiveEnv& live) {
    const auto wait = armed_backoff(live, 1);
    ASSERT_TRUE(wait);
    ASSERT_NO_FATAL_FAILURE(run_out(live, *wait));
    ASSERT_TRUE(live.configured(2));
    live.input.send(SttEndOfAudio{});
    live.finish();
}

// Waits for a stream that ends on its own. After a loss a new connection may mend it first waits
// out its back-off and asks for a new session, of which the service has none to give.
void finish_alone(LiveEnv& live, bool tries_again) {
    if (tries_again) {
        const auto wait = armed_backoff(live, 1);
        ASSERT_TRUE(wait);
        ASSERT_NO_FATAL_FAILURE(run_out(live, *wait));
    }
    live.finish();
    if (tries_again) {
        EXPECT_EQ(backoff_waits(live).size(), 1u);
    }
}

TEST(LiveStream, SendsSpeechAndPostsSegmentsInOrder) {
    LiveEnv live;
    SttScript script;
    script.after_frame[1] = {SttStep::send(FakeStt::tokens({
        // Within the first 48 ms, which map through the first anchor whenever they are read.
        {.text = "Hel", .start_ms = 0, .end_ms = 20, .speaker = json("1")},
        {.text = "lo", .start_ms = 20, .end_ms = 40, .speaker = json(1), .language = "en"},
        {.text = " noise", .start_ms = 40, .end_ms = 47, .is_final = false},
    }))};
    script.after_finalize = {SttStep::send(FakeStt::tokens({{.text = "<fin>"}}))};
    // By the end every frame is in, so the anchor of the frame after the pause is known.
    script.after_end = {
        SttStep::send(FakeStt::tokens(
            {{.text = " world", .start_ms = 48, .end_ms = 64, .speaker = json(2)}})),
        SttStep::send(R"({"finished":true,"tokens":[{"text":"!","is_final":true,"speaker":2,)"
                      R"("start_ms":64,"end_ms":70}]})")};
    live.stt.set_script(script);
    live.start();
    for (std::uint64_t ms : {5008, 5024, 5040}) live.input.send(frame(ms));
    live.input.send(SttFinalize{});
    live.input.send(frame(9000));
    live.input.send(SttEndOfAudio{});
    live.finish();

    const auto conns = live.stt.connections();
    ASSERT_EQ(conns.size(), 1u);
    const auto& c = conns[0];
    EXPECT_EQ(c.authorization, "Bearer stt-test-key");
    EXPECT_EQ(c.config_text, R"({"audio_format":"pcm_s16le","enable_speaker_diarization":true,)"
                             R"("language_hints":["en","de"],"model":"stt-rt-v3","num_channels":1,)"
                             R"("sample_rate":16000})");
    using K = SttEvent::Kind;
    EXPECT_EQ(kinds(c),
              (std::vector<K>{K::audio, K::audio, K::audio, K::finalize, K::audio, K::end}));
    for (const auto& e : c.events) {
        if (e.kind == K::audio) {
            EXPECT_EQ(e.data, kFrameBytes);
        }
    }

    // The posts come from two tasks: the uploader's batches, then the stream's final post.
    const auto posts = live.posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0], json::parse(R"({"audio_seconds":0.0,"seq":0,"stream":"me","segments":[
        {"end_ms":5048,"language":"en","speaker":"1","start_ms":5008,"text":"Hello"}]})"));
    EXPECT_EQ(posts[1], json::parse(R"({"audio_seconds":0.0,"seq":1,"stream":"me","segments":[
        {"end_ms":9022,"language":null,"speaker":"2","start_ms":9000,"text":"world!"}]})"));
    // 4 frames of 256 samples: 64 ms.
    EXPECT_EQ(posts[2], json::parse(R"({"audio_seconds":0.064,"seq":2,"stream":"me",
        "segments":[]})"));
    EXPECT_EQ(live.sent->load(), 2u);
    EXPECT_FALSE(live.warning());
    EXPECT_TRUE(live.env.shell.events("meeting-changed").empty());
}

TEST(LiveStream, EndsNormallyOnCloseOrFinishedAndSurvivesJunk) {
    struct Case {
        std::string name;
        std::vector<SttStep> after_config;
        std::vector<json> segments;  // of the one uploaded batch, when any
        bool closed_queue = false;   // end the input by dropping the queue
    };
    const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
    const std::vector<Case> cases = {
        {"an early close", {SttStep::close(1000)}, {}},
        {"a close completes the pending segment",
         {SttStep::send(FakeStt::tokens({{.text = " hi ", .start_ms = 0, .end_ms = 5}})),
          SttStep::close()},
         {json{{"end_ms", 5},
               {"language", nullptr},
               {"speaker", nullptr},
               {"start_ms", 0},
               {"text", "hi"}}}},
        {"junk, then finished",
         {SttStep::send("not json"), SttStep::send(deep), SttStep::send(R"({"tokens":7})"),
          SttStep::send(R"({"tokens":[{"text":1,"is_final":true},{"text":"x"}]})"),
          SttStep::send(R"({"error_code":"500"})"), SttStep::send(""),
          SttStep::send(R"({"finished":true})")},
         {}},
        {"the queue closes instead of an end of audio", {}, {}, true},
    };
    for (const auto& c : cases) {
        LiveEnv live;
        SttScript script;
        script.after_config = c.after_config;
        live.stt.set_script(script);
        live.start();
        // A close while the audio goes on loses the connection.
        const bool closed =
            !c.after_config.empty() && c.after_config.back().kind == SttStep::Kind::close;
        if (c.closed_queue) {
            live.input.close();
        } else if (!closed) {
            live.input.send(SttEndOfAudio{});
        }
        finish_alone(live, closed);
        EXPECT_FALSE(live.warning()) << c.name << ": " << live.warning().value_or("");
        const auto posts = live.posts();
        ASSERT_EQ(posts.size(), c.segments.empty() ? 1u : 2u) << c.name;
        if (!c.segments.empty()) {
            EXPECT_EQ(posts[0]["segments"], json(c.segments)) << c.name;
        }
        EXPECT_EQ(posts.back(), (json{{"audio_seconds", 0.0},
                                      {"segments", json::array()},
                                      {"seq", c.segments.empty() ? 0 : 1},
                                      {"stream", "me"}}))
            << c.name;
        if (c.closed_queue) {
            const auto conns = live.stt.connections();
            ASSERT_EQ(conns.size(), 1u);
            EXPECT_EQ(kinds(conns[0]), std::vector<SttEvent::Kind>{SttEvent::Kind::end});
        }
    }
}

TEST(LiveStream, FailuresLeaveTheWarningAndPostNothingMore) {
    struct Case {
        std::string name;
        std::function<void(SttSession&, LiveEnv&)> setup;
        std::string warning;  // the start of it
        bool tries_again;     // a new connection may mend it
        bool exact = true;
        std::size_t posts = 0;  // batches uploaded before the failure
        // The handshake's limit is the network layer's, on the real clock: only the clock's
        // speed shortens it.
        double speed = 1;
    };
    const auto script = [](SttScript s) {
        return [s](SttSession&, LiveEnv& live) { live.stt.set_script(s); };
    };
    const std::string big =
        R"({"tokens":[{"text":")" + std::string(10 * 1024 * 1024, 'a') + R"(","is_final":true}]})";
    const std::vector<Case> cases = {
        {"the service reports an error",
         script({.after_config = {SttStep::send(FakeStt::error(408, "Request timeout."))}}),
         "Live transcript stopped: Soniox error 408: Request timeout.", true},
        // Final words are final: the segment still being built when the error came goes too.
        {"every final word before an error still goes out",
         script({.after_config = {SttStep::send(FakeStt::tokens(
                                      {{.text = "a"}, {.text = "<end>"}, {.text = "kept"}})),
                                  SttStep::send(FakeStt::error(503, "x"))}}),
         "Live transcript stopped: Soniox error 503: x", true, true, 2},
        {"the key is refused", script({.api_key = "other"}),
         "Live transcript stopped: couldn't reach Soniox: the server refused the WebSocket "
         "upgrade (HTTP 401)",
         false},
        {"no answer to the handshake", script({.stall_handshake = true}),
         "Live transcript stopped: Soniox didn't answer", true, true, 0, 40},
        {"a key that can't go in a header",
         [](SttSession& s, LiveEnv&) { s.api_key = "key\r\nX-Other: 1"; },
         "Live transcript stopped: bad key", false},
        {"not a URL", [](SttSession& s, LiveEnv&) { s.ws_url = "::"; },
         "Live transcript stopped: not a valid URL", false},
        {"not a WebSocket URL", [](SttSession& s, LiveEnv&) { s.ws_url = "https://127.0.0.1/x"; },
         "Live transcript stopped: unsupported URL scheme \"https\"", false},
        {"unencrypted to another host",
         [](SttSession& s, LiveEnv&) { s.ws_url = "ws://stt.example.com/x"; },
         "Live transcript stopped: the speech-to-text address is not encrypted (ws://)", false},
        {"unencrypted to a name that only looks local",
         [](SttSession& s, LiveEnv&) { s.ws_url = "ws://localhost.example.com/x"; },
         "Live transcript stopped: the speech-to-text address is not encrypted (ws://)", false},
        {"nothing listens", [](SttSession& s, LiveEnv&) { s.ws_url = "wss://127.0.0.1:1/x"; },
         "Live transcript stopped: couldn't reach Soniox: ", true, false},
        // The client's own text: a failed read, or one the failure cut short.
        {"the connection drops", script({.after_config = {SttStep::drop()}}),
         "Live transcript stopped: the connection ", true, false},
        // The read fails at the size limit; over TLS the text the client gives may be that of
        // the TLS layer, which sees the rest of the message arrive after its close.
        {"a 10 MiB answer", script({.after_config = {SttStep::send(big)}}),
         "Live transcript stopped: ", true, false},
        // A failure of the stream's own, not the service's end: the words before it go all the
        // same.
        {"final words, then a 10 MiB answer",
         script({.after_config = {SttStep::send(FakeStt::tokens({{.text = "kept"}})),
                                  SttStep::send(big)}}),
         "Live transcript stopped: ", true, false, 1},
    };
    for (const auto& c : cases) {
        LiveEnv live({}, {.speed = c.speed});
        auto s = live.session();
        c.setup(s, live);
        live.start(s, meeting_audio::StreamKind::SystemAudio);
        finish_alone(live, c.tries_again);
        const auto w = live.warning();
        ASSERT_TRUE(w) << c.name;
        if (c.exact) {
            EXPECT_EQ(*w, c.warning) << c.name;
        } else {
            EXPECT_TRUE(w->starts_with(c.warning)) << c.name << ": " << *w;
        }
        const auto event = live.env.last_meeting_event();
        EXPECT_EQ(event.value("warning", json()), json(*w)) << c.name;
        const auto posts = live.posts();
        ASSERT_EQ(posts.size(), c.posts) << c.name;
        for (const auto& p : posts) {
            EXPECT_EQ(p["stream"], "them") << c.name;
            EXPECT_EQ(p["segments"].size(), 1u) << c.name;
        }
        EXPECT_EQ(live.sent->load(), c.posts) << c.name;
    }
}

TEST(LiveStream, PlainWebSocketToThisMachine) {
    LiveEnv live(fake::FakeSttOptions{.tls = false});
    ASSERT_TRUE(live.stt.url().starts_with("ws://127.0.0.1:"));
    live.start();
    live.input.send(frame(0));
    live.input.send(SttEndOfAudio{});
    live.finish();
    EXPECT_FALSE(live.warning()) << live.warning().value_or("");
    const auto conns = live.stt.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].audio_bytes, 512u);
    EXPECT_EQ(live.posts().size(), 1u);
}

// The tick comes every 15 s from the configuration on; it sends a keepalive when no frame went
// out for the last 10 s (every tick of a long silence sends one), and nothing when one did.
TEST(LiveStream, KeepsTheConnectionAliveThroughSilence) {
    LiveEnv live;
    live.start();
    ASSERT_TRUE(live.configured(1));
    // The first tick: 15 s after the configuration, and not a nanosecond sooner.
    ASSERT_TRUE(eventually([&] { return live.timers.due_in(kTick); }));
    const auto keepalives = [&] {
        const auto conns = live.stt.connections();
        return static_cast<std::size_t>(
            std::ranges::count(kinds(conns.at(0)), SttEvent::Kind::keepalive));
    };
    const auto keepalive_came = [&](std::size_t n) {
        return live.stt.wait_for([&] { return keepalives() == n; }, 20s);
    };
    live.timers.move(kTick - 1ns);
    ASSERT_TRUE(live.timers.due_in(1ns));
    EXPECT_EQ(keepalives(), 0u);
    live.timers.move(1ns);
    ASSERT_TRUE(keepalive_came(1));
    // Through the silence, every tick sends one.
    ASSERT_TRUE(eventually([&] { return live.timers.due_in(kTick); }));
    live.timers.move(kTick);
    ASSERT_TRUE(keepalive_came(2));
    ASSERT_TRUE(eventually([&] { return live.timers.due_in(kTick); }));

    // A frame less than 10 s before a tick keeps it quiet; one 10 s before does not. A finalize
    // follows each frame: once it is on the wire, the stream has noted when the frame went out.
    const auto speak = [&](std::size_t finalizes) {
        live.input.send(frame(0));
        live.input.send(SttFinalize{});
        return live.stt.wait_for(
            [&] {
                const auto k = kinds(live.stt.connections().at(0));
                return static_cast<std::size_t>(std::ranges::count(k, SttEvent::Kind::finalize)) ==
                       finalizes;
            },
            20s);
    };
    live.timers.move(kTick - kQuiet + 1ns);
    ASSERT_TRUE(speak(1));
    live.timers.move(kQuiet - 1ns);  // the third tick, a nanosecond short of 10 s quiet
    ASSERT_TRUE(eventually([&] { return live.timers.due_in(kTick); }));
    live.timers.move(kTick - kQuiet);
    ASSERT_TRUE(speak(2));
    live.timers.move(kQuiet);  // the fourth tick, 10 s quiet
    ASSERT_TRUE(keepalive_came(3));

    live.input.send(SttEndOfAudio{});
    live.finish();
    const auto conns = live.stt.connections();
    ASSERT_EQ(conns.size(), 1u);
    using K = SttEvent::Kind;
    EXPECT_EQ(kinds(conns[0]), (std::vector<K>{K::keepalive, K::keepalive, K::audio, K::finalize,
                                               K::audio, K::finalize, K::keepalive, K::end}));
    EXPECT_FALSE(live.warning());
}

constexpr const char* kReconnecting =
    "The live transcript of the microphone dropped; keeping the audio…";

std::size_t times_shown(const std::vector<json>& warnings, const std::string& text) {
    return static_cast<std::size_t>(std::ranges::count(warnings, json(text)));
}

// A connection lost while the meeting records is replaced by one on a fresh session: the words
// the service already made final are kept however the connection ended, the next batch
// carries the next number, and the warning is up only while the stream is away.
TEST(LiveStream, ReconnectsOnAFreshSessionAndNumbersOn) {
    struct Case {
        std::string name;
        std::vector<SttStep> ending;  // the service's last steps on the first connection
        bool kept;  // the half-built segment of the first connection reached the service
        SttScript first{};
        bool sent_first = true;  // the first two frames went out on the first connection
    };
    const auto pending = SttStep::send(
        FakeStt::tokens({{.text = " kept ", .start_ms = 0, .end_ms = 20, .speaker = json(1)}}));
    const std::vector<Case> cases = {
        {"dropped without a close frame", {pending, SttStep::drop()}, true},
        {"closed by the service", {pending, SttStep::close(1000)}, true},
        {"finished by the service",
         {SttStep::send(FakeStt::tokens(
             {{.text = "kept", .start_ms = 0, .end_ms = 20, .speaker = json(1)}}, true))},
         true},
        {"an error of the service", {pending, SttStep::send(FakeStt::error(503, "x"))}, true},
        {"too many requests", {pending, SttStep::send(FakeStt::error(429, "slow"))}, true},
        {"the first connection's handshake failed",
         {},
         false,
         SttScript{.api_key = "other", .refuse_status = 503},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveEnv live;
        live.fresh_session();
        SttScript second{.api_key = "stt-key-2"};
        second.after_frame[1] = {SttStep::send(
            FakeStt::tokens({{.text = "again", .start_ms = 0, .end_ms = 10, .speaker = json(1)},
                             {.text = "<fin>"}}))};
        live.stt.set_scripts({c.first, second});
        live.start();
        if (c.sent_first) {
            // The service ends the connection while no send of the stream is under way, so each
            // case ends the way it says (a drop during a send is the next test's). The tick at 15 s
            // is taken only once the two frames sent 6 s in have gone out, and it finds them less
            // than 10 s old: it sends nothing.
            ASSERT_TRUE(live.configured(1));
            ASSERT_TRUE(eventually([&] { return live.timers.due_in(kTick); }));
            live.timers.move(kTick - kQuiet + 1s);
            live.input.send(frame(1000));
            live.input.send(frame(1016));
            ASSERT_TRUE(live.stt.wait_for(
                [&] { return live.stt.connections().at(0).audio_frames == 2; }, 20s));
            live.timers.move(kQuiet - 1s);
            ASSERT_TRUE(eventually([&] { return live.timers.due_in(kTick); }));
            for (const auto& step : c.ending) {
                const bool taken = step.kind == SttStep::Kind::text    ? live.stt.send(step.text)
                                   : step.kind == SttStep::Kind::close ? live.stt.close(step.code)
                                                                       : live.stt.drop();
                ASSERT_TRUE(taken);
            }
        } else {
            live.input.send(frame(1000));
            live.input.send(frame(1016));
        }
        // The first wait: a second, spread by up to a fifth.
        const auto wait = armed_backoff(live, 1);
        ASSERT_TRUE(wait);
        EXPECT_TRUE(backoff_of(*wait, 1s)) << wait->count();
        EXPECT_EQ(times_shown(live.warnings_shown(), kReconnecting), 1u);
        ASSERT_NO_FATAL_FAILURE(run_out(live, *wait));
        ASSERT_TRUE(live.configured(2));
        // The new connection's clock starts at zero: its words map onto this frame.
        live.input.send(frame(5000));
        live.input.send(SttEndOfAudio{});
        live.finish();

        const auto asked = live.env.svc.requests("POST", kSttSessionPath);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].json(), (json{{"stream", "me"}}));
        const auto conns = live.stt.connections();
        ASSERT_EQ(conns.size(), 2u);
        EXPECT_EQ(conns[1].authorization, "Bearer stt-key-2");
        using K = SttEvent::Kind;
        EXPECT_EQ(kinds(conns[1]), (std::vector<K>{K::audio, K::end}));

        std::vector<json> expected;
        const auto segment = [](std::string text, int start, int end) {
            return json{{"end_ms", end},
                        {"language", nullptr},
                        {"speaker", "1"},
                        {"start_ms", start},
                        {"text", std::move(text)}};
        };
        if (c.kept) expected.push_back(json::array({segment("kept", 1000, 1020)}));
        expected.push_back(json::array({segment("again", 5000, 5010)}));
        const auto posts = live.posts();
        ASSERT_EQ(posts.size(), expected.size() + 1);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(posts[i]["seq"], i);
            EXPECT_EQ(posts[i]["segments"], expected[i]);
        }
        // The frames that went out over the two connections, 16 ms each.
        EXPECT_EQ(posts.back(), (json{{"audio_seconds", c.sent_first ? 0.048 : 0.016},
                                      {"segments", json::array()},
                                      {"seq", expected.size()},
                                      {"stream", "me"}}));

        EXPECT_FALSE(live.warning()) << live.warning().value_or("");
        const auto shown = live.warnings_shown();
        EXPECT_EQ(times_shown(shown, kReconnecting), 1u);
        ASSERT_FALSE(shown.empty());
        EXPECT_TRUE(shown.back().is_null()) << shown.back();
        EXPECT_EQ(backoff_waits(live).size(), 1u);
    }
}

// The service gives its last words and drops the connection while the stream may still be
// sending: a send that fails because the connection ended must not lose the words the reader has
// read or is about to (the stream once ended on the failed send and dropped them, in about one
// run in twenty of this test).
TEST(LiveStream, WordsReadBeforeADropOutliveTheSendItCutShort) {
    LiveEnv live;
    SttScript first;
    first.after_frame[2] = {
        SttStep::send(
            FakeStt::tokens({{.text = " kept ", .start_ms = 0, .end_ms = 20, .speaker = json(1)}})),
        SttStep::drop()};
    live.stt.set_scripts({first, SttScript{.api_key = "stt-key-2"}});
    live.fresh_session();
    live.start();
    // A third frame, often on its way out when the drop comes.
    for (std::uint64_t ms : {1000, 1016, 1032}) live.input.send(frame(ms));
    ASSERT_NO_FATAL_FAILURE(reconnect_then_end(live));

    const auto posts = live.posts();
    ASSERT_GE(posts.size(), 2u) << json(posts).dump();
    EXPECT_EQ(posts[0]["segments"], json::array({json{{"end_ms", 1020},
                                                      {"language", nullptr},
                                                      {"speaker", "1"},
                                                      {"start_ms", 1000},
                                                      {"text", "kept"}}}));
}

// While the service cannot give a session the stream keeps trying, further and further apart,
// and comes back once it can.
TEST(LiveStream, BacksOffWhileTheServiceHasNoSessionToGive) {
    LiveEnv live;
    SttScript first;
    first.after_frame[1] = {SttStep::drop()};
    live.stt.set_scripts({first, SttScript{.api_key = "stt-key-2"}});
    const auto session = stt_session_answer(live.stt, "stt-key-2");
    const auto busy = Reply::json(503, {{"detail", "busy"}});
    live.env.svc.on_sequence("POST", kSttSessionPath,
                             {busy, busy, busy, busy, Reply::json(200, session)});
    live.start();
    live.input.send(frame(0));
    // Each wait runs out to the nanosecond, and only then is the service asked again.
    const std::vector<std::chrono::seconds> expected = {1s, 2s, 4s, 8s, 16s};
    ASSERT_NO_FATAL_FAILURE(run_out_backoffs(live, expected));
    ASSERT_TRUE(live.configured(2));
    live.input.send(SttEndOfAudio{});
    live.finish();

    EXPECT_EQ(live.sessions_asked(), 5u);
    EXPECT_EQ(bases(backoff_waits(live)), expected);
    EXPECT_FALSE(live.warning()) << live.warning().value_or("");
    EXPECT_EQ(times_shown(live.warnings_shown(), kReconnecting), 1u);
    EXPECT_EQ(live.posts().size(), 1u);  // the final post
}

// A connection that stayed up 30 s was steady: its loss starts the waits over at a second. One
// that went down a nanosecond sooner was not: the next wait is longer still.
TEST(LiveStream, ASteadyConnectionStartsTheWaitsOver) {
    LiveEnv live;
    live.fresh_session();
    live.stt.set_scripts({SttScript{}, SttScript{.api_key = "stt-key-2"}});
    live.start();
    // The n-th connection, up for `up` (a keepalive on each tick of it), then dropped by the
    // service. A finalize on the wire shows the stream has counted the connection as up.
    const auto connection = [&](std::size_t n, std::chrono::nanoseconds up) {
        ASSERT_TRUE(live.configured(n));
        live.input.send(SttFinalize{});
        const auto sent = [&](std::size_t count) {
            return live.stt.wait_for(
                [&] { return live.stt.connections().at(n - 1).events.size() == count; }, 20s);
        };
        ASSERT_TRUE(sent(1));
        // A tick at a time, each tick's keepalive on the wire before the time moves on.
        std::size_t events = 1;
        for (auto left = up; left > 0ns;) {
            const auto step = std::min<std::chrono::nanoseconds>(left, kTick);
            live.timers.move(step);
            left -= step;
            if (step == kTick) {
                ASSERT_TRUE(sent(++events));
            }
        }
        ASSERT_TRUE(live.stt.drop());
    };
    const auto backoff = [&](std::size_t n, std::chrono::seconds base) {
        const auto wait = armed_backoff(live, n);
        ASSERT_TRUE(wait);
        EXPECT_TRUE(backoff_of(*wait, base)) << n << ": " << wait->count();
    };
    const auto run_out_backoff = [&](std::size_t n) {
        ASSERT_NO_FATAL_FAILURE(run_out(live, backoff_waits(live).at(n - 1)));
    };
    ASSERT_NO_FATAL_FAILURE(connection(1, 0ns));
    ASSERT_NO_FATAL_FAILURE(backoff(1, 1s));
    ASSERT_NO_FATAL_FAILURE(run_out_backoff(1));
    ASSERT_NO_FATAL_FAILURE(connection(2, 0ns));
    ASSERT_NO_FATAL_FAILURE(backoff(2, 2s));
    ASSERT_NO_FATAL_FAILURE(run_out_backoff(2));
    ASSERT_NO_FATAL_FAILURE(connection(3, kSteadyAfter - 1ns));
    ASSERT_NO_FATAL_FAILURE(backoff(3, 4s));
    ASSERT_NO_FATAL_FAILURE(run_out_backoff(3));
    ASSERT_NO_FATAL_FAILURE(connection(4, kSteadyAfter));
    ASSERT_NO_FATAL_FAILURE(backoff(4, 1s));
    live.input.send(SttEndOfAudio{});
    live.finish();
    EXPECT_EQ(live.sessions_asked(), 3u);
    EXPECT_EQ(bases(backoff_waits(live)), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 1s}));
}

// A service that ends every connection the same way, while the meeting records: what a new
// connection may mend is tried again, further and further apart until about once a minute;
// anything else ends the live transcript at once with its text, and no new session is asked for.
TEST(LiveStream, EachEndingIsTriedAgainOrEndsTheTranscript) {
    struct Case {
        std::string name;
        std::function<void(SttSession&, SttScript&)> setup;
        std::optional<std::string> warning;  // the transcript ends with it; none: tried again
    };
    const auto ends_with = [](SttStep step) {
        return [step](SttSession&, SttScript& s) { s.after_config = {step}; };
    };
    const auto error = [&](std::int64_t code, std::string text) {
        return ends_with(SttStep::send(FakeStt::error(code, std::move(text))));
    };
    const std::string stopped = "Live transcript stopped: ";
    const std::vector<Case> cases = {
        {"closed for a fault of the service (1011)", ends_with(SttStep::close(1011)), {}},
        {"closed by the service (1000)", ends_with(SttStep::close(1000)), {}},
        {"closed without a code", ends_with(SttStep::close()), {}},
        {"dropped", ends_with(SttStep::drop()), {}},
        {"finished", ends_with(SttStep::send(R"({"finished":true})")), {}},
        {"error 408", error(408, "Request timeout."), {}},
        {"error 429", error(429, "Too many requests."), {}},
        {"error 503", error(503, "Service unavailable."), {}},
        {"handshake refused with 502",
         [](SttSession&, SttScript& s) {
             s.api_key = "other";
             s.refuse_status = 502;
         },
         {}},
        {"error 401", error(401, "Invalid API key."),
         stopped + "Soniox error 401: Invalid API key."},
        {"error 400", error(400, "Invalid audio format."),
         stopped + "Soniox error 400: Invalid audio format."},
        {"closed for a policy violation (1008)", ends_with(SttStep::close(1008)),
         stopped + "Soniox closed the connection (1008)"},
        {"the key refused", [](SttSession& s, SttScript&) { s.api_key = "other"; },
         stopped + "couldn't reach Soniox: the server refused the WebSocket upgrade (HTTP 401)"},
        {"a key that can't go in a header",
         [](SttSession& s, SttScript&) { s.api_key = "key\r\nX-Other: 1"; }, stopped + "bad key"},
        {"an unencrypted address elsewhere",
         [](SttSession& s, SttScript&) { s.ws_url = "ws://stt.example.com/x"; },
         stopped + "the speech-to-text address is not encrypted (ws://)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Time stands still while a connection is up: none counts as steady here.
        LiveEnv live;
        // A fresh session is always there to be had.
        live.fresh_session("stt-test-key");
        auto session = live.session();
        SttScript script;
        c.setup(session, script);
        live.stt.set_script(script);
        live.start(session);

        if (c.warning) {
            live.finish();  // on its own, the audio still going
            EXPECT_EQ(live.warning(), c.warning);
            EXPECT_EQ(live.sessions_asked(), 0u);
            EXPECT_LE(live.stt.connections().size(), 1u);
            EXPECT_TRUE(backoff_waits(live).empty());
            EXPECT_TRUE(live.posts().empty());
            continue;
        }
        // Four minutes of tries (before the waits' spread), each wait run out to the nanosecond.
        const std::vector<std::chrono::seconds> expected = {1s,  2s,  4s,  8s, 16s,
                                                            32s, 60s, 60s, 60s};
        ASSERT_NO_FATAL_FAILURE(run_out_backoffs(live, expected));
        // The end of the audio comes in the next wait, which it cuts short.
        const auto last = armed_backoff(live, expected.size() + 1);
        ASSERT_TRUE(last);
        EXPECT_TRUE(backoff_of(*last, 60s)) << last->count();
        live.input.send(SttEndOfAudio{});
        live.finish();

        // A fresh session was asked for after each wait that ran out, and only then.
        const auto waits = backoff_waits(live);
        const std::size_t asked = live.sessions_asked();
        EXPECT_EQ(asked, expected.size());
        ASSERT_EQ(waits.size(), expected.size() + 1);
        // Sessions asked for in each minute of the meeting, on the waits before their spread: a
        // few in the first, then one.
        const auto unspread = bases(waits);
        std::vector<std::size_t> per_minute;
        std::chrono::seconds at{0};
        for (std::size_t i = 0; i < asked; ++i) {
            at += unspread[i];
            const auto minute = static_cast<std::size_t>(at / std::chrono::minutes(1));
            per_minute.resize(std::max(per_minute.size(), minute + 1));
            ++per_minute[minute];
        }
        ASSERT_GE(per_minute.size(), 4u);
        EXPECT_EQ(per_minute[0], 5u);
        for (std::size_t m = 1; m < per_minute.size(); ++m) EXPECT_LE(per_minute[m], 1u) << m;
        // The person was told the transcript is away.
        EXPECT_GE(times_shown(live.warnings_shown(), kReconnecting), 1u);
    }
}

// The service closes every connection as the audio streams on: its close may come in together
// with the next frame, whose send then fails. The close, already read, ends the connection at
// once; the stream once waited out its whole wait for the reader's last answer (5 s) instead,
// with its close long taken.
TEST(LiveStream, ACloseThatCameWithAFailingSendIsNotWaitedForAgain) {
    LiveEnv live;
    SttScript closing;
    closing.after_frame[1] = {SttStep::close(1011)};
    live.stt.set_scripts({closing});
    // Every new session takes the first one's key.
    live.fresh_session("stt-test-key");
    live.start();
    std::uint64_t ms = 0;
    for (std::size_t n = 1; n <= 60; ++n) {
        SCOPED_TRACE(n);
        // Frames stream on until the stream backs off from its n-th connection.
        std::vector<std::chrono::nanoseconds> waits;
        ASSERT_TRUE(eventually(
            [&] {
                live.input.send(frame(ms += 16));
                return (waits = backoff_waits(live)).size() >= n;
            },
            20s))
            << "waits still armed: " << describe_waits(live.timers.pending())
            << "\nconnections: " << describe_connections(live.stt.connections());
        ASSERT_NO_FATAL_FAILURE(run_out(live, waits[n - 1]));
    }
    live.input.send(SttEndOfAudio{});
    live.finish();
}

// Another warning shown while the stream is away stays when the stream comes back.
TEST(LiveStream, ComingBackLeavesAnotherWarningAlone) {
    LiveEnv live;
    SttScript first;
    first.after_frame[1] = {SttStep::drop()};
    live.stt.set_scripts({first, SttScript{.api_key = "stt-key-2"}});
    const auto session = stt_session_answer(live.stt, "stt-key-2");
    const std::string other = "Only your microphone is being used: no sound card";
    auto m = live.env.m;
    live.env.svc.on("POST", kSttSessionPath, [m, other, session](const fake::Request&) {
        m->data.lock()->warning = other;
        return Reply::json(200, session);
    });
    live.start();
    live.input.send(frame(0));
    ASSERT_NO_FATAL_FAILURE(reconnect_then_end(live));
    EXPECT_EQ(live.warning(), other);
}

// The end of the meeting while the stream is away ends it at once, whatever the try waits for:
// the back-off (the time stands still), the service's answer, or a handshake that never comes
// (each far longer than the test waits for the end).
TEST(LiveStream, TheEndOfTheAudioWhileAwayEndsTheStreamAtOnce) {
    struct Case {
        std::string name;
        std::function<void(LiveEnv&)> setup;
        bool past_backoff;                      // the back-off runs out first
        std::function<bool(LiveEnv&)> waiting;  // the try is at the step the case is about
    };
    const std::vector<Case> cases = {
        {"in the back-off", [](LiveEnv&) {}, false,
         [](LiveEnv& live) {
             return times_shown(live.warnings_shown(), kReconnecting) == 1 &&
                    backoff_waits(live).size() == 1;
         }},
        {"while the service is asked for a session",
         [](LiveEnv& live) { live.env.svc.on("POST", kSttSessionPath, Reply::stalled()); }, true,
         [](LiveEnv& live) { return live.sessions_asked() == 1; }},
        {"while the new handshake hangs",
         [](LiveEnv& live) {
             live.fresh_session();
             SttScript first;
             first.after_frame[1] = {SttStep::drop()};
             live.stt.set_scripts(
                 {first, SttScript{.api_key = "stt-key-2", .stall_handshake = true}});
         },
         true, [](LiveEnv& live) { return live.stt.connections().size() == 2; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveEnv live;
        SttScript first;
        first.after_frame[1] = {SttStep::drop()};
        live.stt.set_script(first);
        c.setup(live);
        live.start();
        live.input.send(frame(0));
        if (c.past_backoff) {
            const auto wait = armed_backoff(live, 1);
            ASSERT_TRUE(wait);
            ASSERT_NO_FATAL_FAILURE(run_out(live, *wait));
        }
        ASSERT_TRUE(eventually([&] { return c.waiting(live); }));
        live.input.send(SttEndOfAudio{});
        ASSERT_EQ(live.done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        live.done.get();
        // The meeting is over and the transcript was away: no final post.
        EXPECT_TRUE(live.posts().empty());
        const auto w = live.warning();
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->starts_with("Live transcript stopped: the connection ")) << *w;
    }
}

// A service that closes every connection it takes is still away when the next one opens: the
// warning stays up through the reconnects, and goes once a connection carries words.
TEST(LiveStream, TheDroppedWarningStaysUntilAConnectionCarriesWords) {
    LiveEnv live;
    live.fresh_session("stt-test-key");
    SttScript closing;
    closing.after_config = {SttStep::close(1011)};
    SttScript answering;
    answering.after_frame[1] = {
        SttStep::send(FakeStt::tokens({{.text = "back", .start_ms = 0, .end_ms = 16}}))};
    live.stt.set_scripts({closing, closing, closing, answering});
    live.start();
    ASSERT_NO_FATAL_FAILURE(run_out_backoffs(live, {1s, 2s, 4s}));
    ASSERT_TRUE(live.configured(4));
    live.input.send(frame(1000));
    // Cleared, and the pages told so (their event follows the change).
    ASSERT_TRUE(eventually([&] {
        const auto shown = live.warnings_shown();
        return !live.warning() && !shown.empty() && shown.back().is_null();
    }));
    // Up once, through three reconnects, and down once, at the words.
    EXPECT_EQ(live.warnings_shown(), (std::vector<json>{kReconnecting, nullptr}));
    live.input.send(SttEndOfAudio{});
    live.finish();
    EXPECT_EQ(live.warnings_shown(), (std::vector<json>{kReconnecting, nullptr}));
}

// The end of the audio taken by the stream but not yet handled when its connection ends (here
// it waited behind a long frame whose send the service's drop cut short) ends the stream at
// once. It was once left for later, and the stream backed off and waited for input that would
// never come (a meeting's finish then waited two minutes for its passages and called the person
// offline).
TEST(LiveStream, AnEndOfTheAudioTakenBeforeTheConnectionEndedEndsTheStream) {
    LiveEnv live;
    live.fresh_session("stt-test-key");
    SttScript dropping;
    dropping.after_config = {SttStep::drop()};
    live.stt.set_script(dropping);
    // Taken while the connection opens: more than the socket's buffers hold, then the end.
    std::vector<SttInput> queued;
    queued.emplace_back(SttSamples{std::vector<float>(8'000'000, 0.5f), 0});
    queued.emplace_back(frame(500'000));
    queued.emplace_back(SttEndOfAudio{});
    live.start(live.session(), meeting_audio::StreamKind::Microphone, {}, std::move(queued));
    ASSERT_EQ(live.done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "waits still armed: " << describe_waits(live.timers.pending())
        << "\nconnections: " << describe_connections(live.stt.connections());
    live.done.get();
    EXPECT_TRUE(backoff_waits(live).empty());
    EXPECT_EQ(live.stt.connections().size(), 1u);
}

// A stream whose transcript has ended says that its audio is kept only when it is: it has a road
// for it, and the uploader at the road's end still takes passages.
TEST(LiveStream, AStoppedTranscriptSaysItsAudioIsKeptOnlyWhileItIs) {
    const std::string refused =
        "couldn't reach Soniox: the server refused the WebSocket upgrade (HTTP 401)";
    struct Case {
        std::string name;
        bool road;
        bool uploader_runs;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"the uploader runs", true, true, "Live transcript stopped; audio kept: " + refused},
        {"the uploader has ended", true, false, "Live transcript stopped: " + refused},
        {"no road", false, false, "Live transcript stopped: " + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveEnv live;
        live.stt.set_script({.api_key = "other"});
        auto [passages, rx] = make_queue<SpeechChunk>(live.env.runtime->executor());
        if (!c.uploader_runs) rx = {};
        auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
        PassageRoad road;
        if (c.road) road = PassageRoad{std::move(passages), pending};
        live.start(live.session(), meeting_audio::StreamKind::Microphone, std::move(road));
        live.input.send(frame(1000));
        live.input.send(SttEndOfAudio{});
        live.finish();
        EXPECT_EQ(live.warning(), c.warning);
        if (!c.uploader_runs) continue;
        std::size_t kept = 0;
        while (rx.try_receive()) ++kept;
        EXPECT_EQ(kept, 1u);
    }
}

// A second stream of the meeting beside the LiveEnv's own, as a session runs two.
struct OtherStream {
    QueueSender<SttInput> input;
    std::future<void> done;
};
OtherStream start_other(LiveEnv& live, SttSession session, meeting_audio::StreamKind kind,
                        PassageRoad road = {}) {
    auto [tx, rx] = make_queue<SttInput>(live.env.runtime->executor());
    OtherStream other{std::move(tx), {}};
    other.done =
        live.env.start(run_stt_stream(live.env.m, kOrg, kMeeting, std::move(session), {"en"}, kind,
                                      live.sent, std::move(rx), std::nullopt, std::move(road)));
    return other;
}

void end_both(LiveEnv& live, OtherStream& other) {
    live.input.send(SttEndOfAudio{});
    other.input.send(SttEndOfAudio{});
    live.finish();
    ASSERT_EQ(other.done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    other.done.get();
}

const std::string kBothDropped =
    "Microphone: live transcript dropped; keeping the audio…\n"
    "System audio: live transcript dropped; keeping the audio…";
const std::string kSystemDropped =
    "The live transcript of the system audio dropped; keeping the audio…";

// Speech on the microphone only; the service closes both streams' connections, then takes new
// ones. While both are away the HUD names both. The microphone's warning goes with the first
// words on its new connection; the system audio hears nothing, and its warning goes once its new
// connection has stayed open and answering a while, to the nanosecond.
TEST(LiveStream, EachStreamsDroppedWarningGoesOnceItsOwnConnectionWorks) {
    LiveEnv live;
    live.fresh_session("stt-test-key");
    // A word after every frame: only a stream that hears speech gets words.
    live.stt.set_script({.words_every = 1});
    live.start();
    auto them = start_other(live, live.session(), meeting_audio::StreamKind::SystemAudio);
    const auto configured = [&](std::size_t n) {
        return live.stt.wait_for(
            [&] {
                const auto conns = live.stt.connections();
                return conns.size() == n && std::ranges::all_of(conns, [](const auto& c) {
                           return c.config_text.has_value();
                       });
            },
            20s);
    };
    ASSERT_TRUE(configured(2));
    live.input.send(frame(1000));
    ASSERT_TRUE(live.stt.wait_for(
        [&] {
            const auto conns = live.stt.connections();
            return std::ranges::any_of(conns, [](const auto& c) { return c.audio_frames == 1; });
        },
        20s));

    ASSERT_EQ(live.stt.close_every(1011), 2u);
    ASSERT_TRUE(eventually([&] { return live.warning() == kBothDropped; }))
        << live.warning().value_or("none");
    std::vector<std::chrono::nanoseconds> waits;
    ASSERT_TRUE(eventually([&] { return (waits = backoff_waits(live)).size() == 2; }));
    live.timers.move(std::ranges::max(waits));
    ASSERT_TRUE(configured(4));

    live.input.send(frame(2000));
    ASSERT_TRUE(eventually([&] { return live.warning() == kSystemDropped; }))
        << live.warning().value_or("none");
    // Both new connections opened at this time; their first ticks come kWorkingAfter on.
    ASSERT_TRUE(
        eventually([&] { return std::ranges::count(live.timers.pending(), kWorkingAfter) == 2; }));
    live.timers.move(kWorkingAfter - 1ns);
    EXPECT_EQ(live.warning(), kSystemDropped);
    live.timers.move(1ns);
    // Cleared, and the pages told so (their event follows the change).
    ASSERT_TRUE(eventually([&] {
        const auto shown = live.warnings_shown();
        return !live.warning() && !shown.empty() && shown.back().is_null();
    })) << live.warning().value_or("");

    // Each change once (the uploads' own events repeat the warning shown).
    auto shown = live.warnings_shown();
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(std::vector<json>(shown.end() - 3, shown.end()),
              (std::vector<json>{kBothDropped, kSystemDropped, nullptr}));
    ASSERT_NO_FATAL_FAILURE(end_both(live, them));
    EXPECT_EQ(live.warnings_shown().back(), nullptr);
}

// An error 400 stops the microphone's transcript for the rest of the meeting; the system audio's
// connection then closes and comes back. The microphone's stopped transcript is said all along,
// beside the system audio's warning while that one is away. Once the passage uploader has ended,
// the microphone's audio is no longer said to be kept.
TEST(LiveStream, AStoppedTranscriptStaysSaidWhileTheOtherStreamComesAndGoes) {
    LiveEnv live;
    // The system audio's service, plain on this machine (the microphone's trusts the other's CA).
    FakeStt system({.tls = false});
    live.env.svc.set_stt_session(stt_session_answer(system));
    // The meeting the streams belong to records, with its passage uploader.
    {
        auto d = live.env.m->data.lock();
        d->session.emplace();
        d->session->meeting_id = kMeeting;
        d->session->phase = SessionPhase::recording;
    }
    auto spool = prepare_spool(*live.env.core, kMeeting);
    ASSERT_TRUE(spool) << spool.error();
    auto [passages, rx] = make_queue<SpeechChunk>(live.env.runtime->executor());
    auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
    TaskHandle uploader = start_upload_chunks(std::move(*spool), std::move(rx), live.env.m, pending,
                                              live.sent, kOrg, kMeeting);
    const PassageRoad road{std::move(passages), pending};

    live.start(live.session(), meeting_audio::StreamKind::Microphone, road);
    auto system_session = live.session();
    system_session.ws_url = system.url();
    auto them = start_other(live, system_session, meeting_audio::StreamKind::SystemAudio, road);
    ASSERT_TRUE(live.configured(1));
    ASSERT_TRUE(system.wait_for(
        [&] {
            const auto conns = system.connections();
            return conns.size() == 1 && conns[0].config_text;
        },
        20s));

    const std::string stopped = "Soniox error 400: Invalid audio format.";
    ASSERT_TRUE(live.stt.send(FakeStt::error(400, "Invalid audio format.")));
    ASSERT_TRUE(eventually([&] {
        return live.warning() == "Live transcript stopped; audio kept: " + stopped;
    })) << live.warning().value_or("none");

    ASSERT_TRUE(system.close(1011));
    const std::string both = "Microphone: live transcript stopped; audio kept: " + stopped +
                             "\nSystem audio: live transcript dropped; keeping the audio…";
    ASSERT_TRUE(eventually([&] { return live.warning() == both; }))
        << live.warning().value_or("none");
    const auto wait = armed_backoff(live, 1);
    ASSERT_TRUE(wait);
    ASSERT_NO_FATAL_FAILURE(run_out(live, *wait));
    ASSERT_TRUE(system.wait_for(
        [&] {
            const auto conns = system.connections();
            return conns.size() == 2 && conns[1].config_text;
        },
        20s));
    ASSERT_TRUE(eventually([&] { return live.timers.due_in(kWorkingAfter); }));
    live.timers.move(kWorkingAfter - 1ns);
    EXPECT_EQ(live.warning(), both);
    live.timers.move(1ns);
    ASSERT_TRUE(eventually([&] {
        return live.warning() == "Live transcript stopped; audio kept: " + stopped;
    })) << live.warning().value_or("none");

    // The uploader ends (as a failure of its own would end it): the passages go nowhere now.
    uploader.request_cancel();
    // Said to the pages too (their event follows the change).
    ASSERT_TRUE(eventually([&] {
        return live.warning() == "Live transcript stopped: " + stopped &&
               live.env.last_meeting_event().value("warning", json()) ==
                   json("Live transcript stopped: " + stopped);
    })) << live.warning().value_or("none");
    ASSERT_NO_FATAL_FAILURE(end_both(live, them));
    EXPECT_EQ(live.warning(), "Live transcript stopped: " + stopped);
}

// A connection that carried words was a good one, however soon it was lost: the next wait starts
// over at a second. Connections without words, lost as soon, make the waits grow.
TEST(LiveStream, AConnectionThatCarriedWordsStartsTheWaitsOver) {
    LiveEnv live;
    live.fresh_session("stt-test-key");
    live.start();
    std::uint64_t ms = 1000;
    // The n-th connection, dropped by the service once the stream has sent a frame on it, and
    // taken its words when it has some.
    const auto connection = [&](std::size_t n, bool words) {
        ASSERT_TRUE(live.configured(n));
        live.input.send(frame(ms += 16));
        ASSERT_TRUE(live.stt.wait_for(
            [&] { return live.stt.connections().at(n - 1).audio_frames == 1; }, 20s));
        if (words) {
            const std::size_t posted = live.posts().size();
            ASSERT_TRUE(live.stt.send(FakeStt::tokens(
                {{.text = "heard", .start_ms = 0, .end_ms = 16}, {.text = "<fin>"}})));
            // Taken: the words' segment went up.
            ASSERT_TRUE(eventually([&] { return live.posts().size() == posted + 1; }));
        }
        ASSERT_TRUE(live.stt.drop());
    };
    const std::vector<std::pair<bool, std::chrono::seconds>> steps = {
        {false, 1s}, {false, 2s}, {true, 1s}, {false, 2s}};
    for (std::size_t n = 1; n <= steps.size(); ++n) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(connection(n, steps[n - 1].first));
        const auto wait = armed_backoff(live, n);
        ASSERT_TRUE(wait);
        EXPECT_TRUE(backoff_of(*wait, steps[n - 1].second)) << wait->count();
        if (n < steps.size()) {
            ASSERT_NO_FATAL_FAILURE(run_out(live, *wait));
        }
    }
    live.input.send(SttEndOfAudio{});
    live.finish();
    EXPECT_EQ(bases(backoff_waits(live)), (std::vector<std::chrono::seconds>{1s, 2s, 1s, 2s}));
}

}  // namespace
}  // namespace brisko::test
