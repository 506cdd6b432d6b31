// Whole meeting sessions on spoken WAV files against the fake service: a live meeting through the
// fake speech-to-text service, a stop pressed before recording began, a capture that runs out by
// itself, and a meeting whose uploads are refused until well after the session has finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "audio_test_support.h"
#include "auth/session.h"
#include "child_process.h"
#include "live_env.h"
#include "manual_timers.h"
#include "meetings/session.h"
#include "spoken_files.h"
#include "wav_fields.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
namespace ma = meeting_audio;
using fake::FakeService;
using fake::FakeStt;
using fake::Reply;
using fake::SttScript;
using fake::SttStep;
using fake::SttToken;
using nlohmann::json;

constexpr const char* kHud = "meeting-hud";

// A mono 16 kHz WAV of `seconds` of silence.
fs::path silence_file(const fs::path& dir, int seconds) {
    const auto path = dir / "silence.wav";
    const auto bytes = audio_test::wav_s16(std::vector<float>(16000 * seconds, 0.0f), 16000);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The speech of `text` followed by `silence` seconds of silence, at espeak-ng's own rate: paced,
// the passage comes within seconds and the meeting goes on long after it.
fs::path speech_then_silence(const fs::path& dir, const std::string& name, const std::string& text,
                             int silence) {
    const auto spoken = speech_file(dir, name + ".speech.wav", text);
    std::ifstream in(spoken, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto data = bytes.find("data");
    EXPECT_NE(data, std::string::npos);
    const std::uint32_t rate = audio_test::u32_at(bytes, 24);
    std::vector<float> samples;
    for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2)
        samples.push_back(
            static_cast<float>(static_cast<std::int16_t>(audio_test::u16_at(bytes, i))) / 32768.0f);
    samples.resize(samples.size() + static_cast<std::size_t>(rate) * silence, 0.0f);
    const auto out = dir / (name + ".wav");
    const auto wav = audio_test::wav_s16(samples, rate);
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    return out;
}

struct WholeEnv : MeetingsEnv {
    explicit WholeEnv(CoreEnvOptions o = {}) : MeetingsEnv(std::move(o)) { sign_in_for_meetings(); }
    // Both streams read their files as fast as they can, so the capture runs out by itself.
    CaptureSetup spoken() {
        return {ma::FileSource{speech_file(dir.path(), "me.wav",
                                           "Let us look at the budget for the spring, then the "
                                           "hiring plan for the new team.")
                                   .string()},
                ma::FileSource{speech_file(dir.path(), "them.wav",
                                           "The numbers are ready, and the new team starts in "
                                           "April with four people.")
                                   .string()},
                ""};
    }
    std::optional<std::string> error() { return m->data.lock()->error; }
    bool has_session() { return m->data.lock()->session.has_value(); }
    // The session phases the meeting-changed events showed, repeats folded; "none" once there
    // was no session.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& e : shell.events("meeting-changed")) {
            const json s = json::parse(e)["session"];
            const std::string phase = s.is_object() ? s["phase"].get<std::string>() : "none";
            if (out.empty() || out.back() != phase) out.push_back(phase);
        }
        return out;
    }
    std::size_t calls(const std::string& op, const std::string& label) const {
        const auto all = shell.calls(op);
        return static_cast<std::size_t>(
            std::ranges::count_if(all, [&](const auto& c) { return c.label == label; }));
    }
    std::vector<std::string> agent_home_routes() const {
        std::vector<std::string> out;
        for (const auto& c : shell.calls("show_agent_home")) out.push_back(c.payload);
        return out;
    }
    // Session folders left in the spool.
    std::size_t spool_folders() const {
        const auto root = dir.path() / "meeting-spool";
        if (!fs::exists(root)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(root), {}));
    }
};

// A meeting at four times its pace in which I say one sentence and then nobody speaks for five
// minutes.
CaptureSetup one_sentence_then_quiet(const fs::path& dir, const std::string& name) {
    const auto me = speech_then_silence(dir, name,
                                        "Let us look at the budget for the spring, then the "
                                        "hiring plan for the new team.",
                                        300);
    const auto silence = silence_file(dir, 300);
    return CaptureSetup{ma::FileSource{me.string(), 4.0f}, ma::FileSource{silence.string(), 4.0f},
                        ""};
}

// Signs out and checks that the meeting whose end is `end` was ended once, before the tokens went,
// under the sign-in it was created with.
void sign_out_ending(WholeEnv& env, const std::string& end) {
    env.run(perform_sign_out(env.core, Status::signed_out, false));
    const auto ends = env.svc.requests("POST", end);
    ASSERT_EQ(ends.size(), 1u) << "ended before the tokens went";
    EXPECT_EQ(ends[0].header("Authorization"), "Bearer at-rt-1");
}

// Position of the first request for `path` in the service's log; the log's size when none.
std::size_t first_index(const std::vector<fake::Request>& log, const std::string& method,
                        const std::string& path) {
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].method == method && log[i].path == path) return i;
    return log.size();
}

TEST(WholeSession, LiveMeetingPostsEachStreamsSegmentsInOrderThenTheFinalPostThenEnds) {
    WholeEnv env;
    FakeStt stt;
    use_live_notes(env, stt);
    // Each connection hears two sentences, each closed by the service's end-of-segment word.
    SttScript script;
    script.after_frame[1] = {SttStep::send(
        FakeStt::tokens({{.text = "first", .start_ms = 0, .end_ms = 100}, {.text = "<fin>"}}))};
    script.after_frame[20] = {SttStep::send(
        FakeStt::tokens({{.text = "second", .start_ms = 200, .end_ms = 300}, {.text = "<fin>"}}))};
    stt.set_script(script);

    env.run(run_meeting_session(env.m, std::nullopt, env.spoken()));

    EXPECT_EQ(env.error(), std::nullopt);
    EXPECT_FALSE(env.has_session());
    // While it recorded, the meeting showed as live.
    bool realtime = false;
    for (const auto& e : env.shell.events("meeting-changed")) {
        const json s = json::parse(e)["session"];
        if (s.is_object() && s["phase"] == "recording") realtime = s["mode"] == "realtime";
    }
    EXPECT_TRUE(realtime);

    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_EQ(meetings[0].stt_streams, (std::vector<std::string>{"me", "them"}));
    EXPECT_TRUE(meetings[0].ended);
    EXPECT_TRUE(meetings[0].chunk_queries.empty());
    const auto conns = stt.connections();
    ASSERT_EQ(conns.size(), 2u);
    for (const auto& c : conns) {
        EXPECT_EQ(c.authorization, "Bearer stt-test-key");
        EXPECT_GE(c.audio_frames, 20u);
        ASSERT_FALSE(c.events.empty());
        EXPECT_EQ(c.events.back().kind, fake::SttEvent::Kind::end);
    }

    for (const std::string stream : {"me", "them"}) {
        SCOPED_TRACE(stream);
        std::vector<json> posts;
        for (const auto& p : meetings[0].segments)
            if (p["stream"] == stream) posts.push_back(p);
        ASSERT_GE(posts.size(), 2u);
        std::vector<std::string> texts;
        std::uint64_t last_start = 0;
        for (std::size_t i = 0; i < posts.size(); ++i) {
            EXPECT_EQ(posts[i]["seq"], i);
            const bool final_post = i + 1 == posts.size();
            EXPECT_EQ(posts[i]["segments"].empty(), final_post) << posts[i];
            if (final_post) {
                // Two sentences of speech, more than a second of it sent.
                EXPECT_GT(posts[i]["audio_seconds"].get<double>(), 1.0) << posts[i];
            } else {
                EXPECT_EQ(posts[i]["audio_seconds"], 0.0) << posts[i];
            }
            for (const auto& s : posts[i]["segments"]) {
                texts.push_back(s["text"]);
                EXPECT_GE(s["start_ms"].get<std::uint64_t>(), last_start);
                last_start = s["start_ms"];
            }
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
    }
    // The meeting ended after every segment post had been answered.
    const auto log = env.svc.requests();
    const std::string base = meetings_path() + "/" + meetings[0].id;
    const std::size_t end_at = first_index(log, "POST", base + "/end");
    ASSERT_LT(end_at, log.size());
    std::size_t segment_posts = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].path != base + "/segments") continue;
        ++segment_posts;
        EXPECT_LT(i, end_at);
    }
    EXPECT_EQ(segment_posts, meetings[0].segments.size());
    EXPECT_EQ(env.calls("destroy_window", kHud), 1u);
    EXPECT_EQ(env.agent_home_routes(), std::vector<std::string>{"/meetings/" + meetings[0].id});
    EXPECT_EQ(env.spool_folders(), 0u);
}

// A stop pressed before the capture began still lets recording begin; the loop's first turn
// reads it and the meeting ends as after any stop.
TEST(WholeSession, StopPressedWhileStartingStopsAtTheFirstTurnOfTheLoop) {
    WholeEnv env;
    const json me = env.svc.me();
    // The session is "starting" while it asks for the organisation.
    env.svc.on("GET", "/v1/me", [&](const fake::Request&) {
        stop_taking_notes(*env.m);
        return Reply::json(200, me);
    });
    // Five minutes of paced silence: only the stop ends this session within the guard.
    const auto silence = silence_file(env.dir.path(), 300).string();
    CaptureSetup capture{ma::FileSource{silence, 1.0f}, ma::FileSource{silence, 1.0f}, ""};

    env.run(run_meeting_session(env.m, std::nullopt, capture));

    EXPECT_EQ(env.phases(),
              (std::vector<std::string>{"starting", "recording", "finishing", "none"}));
    EXPECT_EQ(env.error(), std::nullopt);
    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_TRUE(meetings[0].ended);
    EXPECT_FALSE(meetings[0].deleted);
    EXPECT_EQ(env.calls("destroy_window", kHud), 1u);
    EXPECT_EQ(env.agent_home_routes(), std::vector<std::string>{"/meetings/" + meetings[0].id});
    EXPECT_EQ(env.spool_folders(), 0u);
}

TEST(WholeSession, CaptureRunningOutEndsTheMeetingAsAStopDoes) {
    struct Case {
        std::string name;
        bool stop;  // pressed once recording; otherwise the files run out
    };
    for (const auto& c : {Case{"stop pressed", true}, Case{"capture ran out", false}}) {
        SCOPED_TRACE(c.name);
        WholeEnv env;
        CaptureSetup capture = env.spoken();
        if (c.stop) {
            // Minutes of paced silence: it would not run out within the guard.
            const auto silence = silence_file(env.dir.path(), 300).string();
            capture = {ma::FileSource{silence, 1.0f}, ma::FileSource{silence, 1.0f}, ""};
        }
        auto task = env.start(run_meeting_session(env.m, std::nullopt, capture));
        if (c.stop) {
            ASSERT_TRUE(eventually([&] {
                auto d = env.m->data.lock();
                return d->error || (d->session && d->session->phase == SessionPhase::recording);
            }));
            stop_taking_notes(*env.m);
        }
        ASSERT_EQ(task.wait_for(60s), std::future_status::ready);
        task.get();

        EXPECT_EQ(env.phases(),
                  (std::vector<std::string>{"starting", "recording", "finishing", "none"}));
        EXPECT_EQ(env.error(), std::nullopt);
        const auto meetings = env.svc.meetings();
        ASSERT_EQ(meetings.size(), 1u);
        EXPECT_TRUE(meetings[0].ended);
        EXPECT_FALSE(meetings[0].deleted);
        if (!c.stop) {
            // Both speakers' passages were uploaded, before the end.
            std::set<std::string> streams;
            for (const auto& q : meetings[0].chunk_queries)
                streams.insert(q.substr(0, q.find('&')));
            EXPECT_EQ(streams.size(), 2u) << testing::PrintToString(meetings[0].chunk_queries);
            const auto log = env.svc.requests();
            const std::string base = meetings_path() + "/" + meetings[0].id;
            const std::size_t end_at = first_index(log, "POST", base + "/end");
            for (std::size_t i = 0; i < log.size(); ++i) {
                if (log[i].path == base + "/chunks") {
                    EXPECT_LT(i, end_at);
                }
            }
        }
        EXPECT_EQ(env.calls("destroy_window", kHud), 1u);
        EXPECT_EQ(env.agent_home_routes(), std::vector<std::string>{"/meetings/" + meetings[0].id});
        EXPECT_EQ(env.spool_folders(), 0u);
    }
}

// The service refuses every upload past the finish's wait: the person is told the passages
// wait offline, the HUD goes, and the meeting ends once the service takes them.
TEST(WholeSession, UploadsRefusedPastTheFinishLeaveTheOfflineTextThenTheFlushEndsTheMeeting) {
    std::atomic<bool> online{false};
    std::atomic<std::size_t> refused{0};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> taken;  // stream and seq, as they came
    WholeEnv env;
    env.svc.on_prefix("POST", meetings_path() + "/", [&](const fake::Request& r) {
        if (r.path.ends_with("/end")) return Reply::json(200, {{"status", "processing"}});
        if (!online) {
            ++refused;
            return Reply::json(503, {{"title", "offline"}});
        }
        std::lock_guard g(mutex);
        const auto q = r.params();
        taken.emplace_back(q.at("stream"), q.at("seq"));
        return Reply::json(201, json::object());
    });

    env.run(run_meeting_session(env.m, std::nullopt, env.spoken()));

    // The session has handed the meeting to the flush.
    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    const std::string base = meetings_path() + "/" + meetings[0].id;
    EXPECT_EQ(env.svc.count("POST", base + "/end"), 0u);
    EXPECT_GE(refused.load(), 3u);
    EXPECT_FALSE(env.has_session());
    EXPECT_EQ(env.calls("destroy_window", kHud), 1u);
    const auto offline = env.error();
    ASSERT_TRUE(offline.has_value());
    EXPECT_TRUE(env.agent_home_routes().empty());
    EXPECT_TRUE(env.last_meeting_event()["session"].is_null());
    EXPECT_EQ(env.last_meeting_event()["error"], *offline);

    online = true;
    ASSERT_TRUE(env.svc.wait_request("POST", base + "/end", 60s));
    // The notice is the flush's last step.
    ASSERT_TRUE(eventually([&] { return !env.shell.calls("show_notice").empty(); }));
    EXPECT_EQ(env.error(), std::nullopt);

    std::lock_guard g(mutex);
    const std::size_t n = taken.size();
    ASSERT_GE(n, 2u) << "a passage from each speaker";
    EXPECT_EQ(*offline, "You seem to be offline: " + std::to_string(n) +
                            " bits of speech from this call are waiting, encrypted on this "
                            "laptop. Your notes will be written when you're back online (keep "
                            "Brisko running).");
    // Each passage once, and each speaker's in order.
    std::map<std::string, std::vector<std::string>> per_stream;
    for (const auto& [stream, seq] : taken) per_stream[stream].push_back(seq);
    EXPECT_EQ(per_stream.size(), 2u);
    for (const auto& [stream, seqs] : per_stream) {
        for (std::size_t i = 0; i < seqs.size(); ++i)
            EXPECT_EQ(seqs[i], std::to_string(i)) << stream;
    }
    EXPECT_EQ(env.svc.count("POST", base + "/end"), 1u);
    EXPECT_EQ(env.spool_folders(), 0u);
    const auto notices = env.shell.calls("show_notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload, "Back online: writing the notes from your earlier call");
    EXPECT_TRUE(env.agent_home_routes().empty());
}

// New notes started while the last ones finish during an outage: the finishing session hands its
// waiting passages to the flush at once instead of holding the new notes back for two minutes, and
// the flush ends the earlier meeting once the service takes them. Nothing of it is lost.
TEST(WholeSession, NotesStartedWhileTheLastFinishLeaveItsUploadsToTheFlush) {
    std::atomic<bool> online{false};
    std::atomic<std::uint64_t> taken{0};
    WholeEnv env({.speed = 1});  // the finish would wait its full two minutes
    env.svc.on_prefix("POST", meetings_path() + "/", [&](const fake::Request& r) {
        if (r.path.ends_with("/end")) return Reply::json(200, {{"status", "processing"}});
        if (!online) return Reply::json(503, {{"title", "offline"}});
        ++taken;
        return Reply::json(201, json::object());
    });

    // The capture runs out by itself; the session then waits for its uploads.
    auto first = env.start(run_meeting_session(env.m, std::nullopt, env.spoken()));
    ASSERT_TRUE(eventually(
        [&] {
            auto d = env.m->data.lock();
            return d->session && d->session->phase == SessionPhase::finishing &&
                   d->session->pending->load() > 0;
        },
        60s));
    EXPECT_TRUE(env.m->finishing());
    const auto started = std::chrono::steady_clock::now();
    start_taking_notes(env.m, std::nullopt);

    // The new notes start as soon as the finishing session has handed over and gone.
    ASSERT_TRUE(eventually([&] { return env.runner->starts().size() == 1; }, 30s));
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    first.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    const std::string base = meetings_path() + "/" + meetings[0].id;
    EXPECT_EQ(env.svc.count("POST", base + "/end"), 0u);
    std::optional<std::string> offline;
    {
        auto d = env.m->data.lock();
        ASSERT_TRUE(d->session.has_value()) << "the new notes";
        EXPECT_FALSE(d->session->meeting_id.has_value());
        offline = d->error;
    }
    EXPECT_EQ(env.calls("destroy_window", kHud), 1u);
    EXPECT_TRUE(env.agent_home_routes().empty());

    // Back online: the flush uploads what waited and ends the earlier meeting; the new notes stay.
    online = true;
    ASSERT_TRUE(env.svc.wait_request("POST", base + "/end", 60s));
    ASSERT_TRUE(eventually([&] { return !env.shell.calls("show_notice").empty(); }));
    EXPECT_EQ(env.shell.calls("show_notice")[0].payload,
              "Back online: writing the notes from your earlier call");
    const auto log = env.svc.requests();
    const std::size_t end_at = first_index(log, "POST", base + "/end");
    std::set<std::string> streams;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].path == base + "/chunks") {
            EXPECT_LT(i, end_at);
            streams.insert(log[i].params().at("stream"));
        }
    }
    EXPECT_EQ(streams.size(), 2u) << "a passage from each speaker";
    // Every passage that waited at the hand-over went out, and the person was told of them.
    EXPECT_EQ(offline, offline_text(taken.load()));
    auto d = env.m->data.lock();
    EXPECT_EQ(d->error, std::nullopt);
    EXPECT_TRUE(d->session.has_value()) << "the new notes are not the flush's to end";
    ASSERT_TRUE(d->last.has_value());
    EXPECT_EQ(d->last->id.to_string(), meetings[0].id);
}

// The person signs out mid-meeting while the service takes none of the speech, and the next person
// signs in and takes notes of their own. The first meeting is ended under the first sign-in before
// its tokens go, its notes stop at the sign-out, its spooled speech is deleted and nothing of it
// goes out under the second sign-in; the first person's texts and windows don't come up for the
// second; the second meeting is the second person's alone.
TEST(WholeSession, SignOutMidMeetingThenASecondSignInSendsNothingUnderTheWrongSignIn) {
    ManualTimers timers;  // the sign-out's wait for the end runs out only when the test says
    // Declared before the service, which may still take a call after the checks.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;  // bearer and path, as they came
    // Signed in as the first person, rt-1.
    WholeEnv env;
    env.svc.on_prefix("POST", meetings_path() + "/", [&](const fake::Request& r) {
        const std::string bearer = r.header("Authorization").value_or("");
        {
            std::lock_guard g(mutex);
            calls.emplace_back(bearer, r.path);
        }
        if (r.path.ends_with("/end")) return Reply::json(200, {{"status", "processing"}});
        // The first person's laptop is offline: their speech waits in the spool.
        if (bearer == "Bearer at-rt-1") return Reply::json(503, {{"title", "offline"}});
        return Reply::json(201, json::object());
    });
    const CaptureSetup capture = one_sentence_then_quiet(env.dir.path(), "first-me");
    auto first = env.start(run_meeting_session(env.m, std::nullopt, capture));
    const std::string chunks_suffix = "/chunks";
    ASSERT_TRUE(env.svc.wait_for(
        [&] {
            std::lock_guard g(mutex);
            return std::ranges::any_of(
                calls, [&](const auto& c) { return c.second.ends_with(chunks_suffix); });
        },
        60s));
    ASSERT_EQ(env.spool_folders(), 1u);
    const std::string first_id = env.svc.meetings().at(0).id;

    env.run(perform_sign_out(env.core, Status::signed_out, false));
    // The tray no longer says notes are being taken, even while they wind down.
    EXPECT_FALSE(env.m->active());
    env.sign_in("rt-2");
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    first.get();

    EXPECT_FALSE(env.has_session());
    EXPECT_EQ(env.error(), std::nullopt);
    for (const auto& e : env.shell.events("meeting-changed")) {
        const json error = json::parse(e)["error"];
        EXPECT_TRUE(error.is_null()) << error;
    }
    EXPECT_EQ(env.calls("destroy_window", kHud), 1u);
    EXPECT_TRUE(env.agent_home_routes().empty());
    EXPECT_TRUE(env.shell.calls("show_notice").empty());
    EXPECT_EQ(env.spool_folders(), 0u);
    EXPECT_FALSE(env.m->data.lock()->last);

    // The second person's own meeting, which runs out by itself.
    env.run(run_meeting_session(env.m, std::nullopt, env.spoken()));
    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 2u);
    const std::string second_id = meetings[1].id;

    // What the service received: every call of the first meeting under the first sign-in, its
    // end once, every call of the second under the second.
    std::lock_guard g(mutex);
    std::size_t first_ends = 0;
    std::size_t second_chunks = 0;
    std::size_t second_ends = 0;
    for (const auto& [bearer, path] : calls) {
        if (path.find(first_id) != std::string::npos) {
            EXPECT_EQ(bearer, "Bearer at-rt-1") << path;
            if (path.ends_with("/end")) ++first_ends;
        } else {
            EXPECT_NE(path.find(second_id), std::string::npos) << path;
            EXPECT_EQ(bearer, "Bearer at-rt-2") << path;
            if (path.ends_with(chunks_suffix)) ++second_chunks;
            if (path.ends_with("/end")) ++second_ends;
        }
    }
    EXPECT_EQ(first_ends, 1u);
    EXPECT_GE(second_chunks, 2u) << "a passage from each speaker of the second meeting";
    EXPECT_EQ(second_ends, 1u);
    const auto creates = env.svc.requests("POST", meetings_path());
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].header("Authorization"), "Bearer at-rt-1");
    EXPECT_EQ(creates[1].header("Authorization"), "Bearer at-rt-2");
    EXPECT_EQ(env.agent_home_routes(), std::vector<std::string>{"/meetings/" + second_id});
    EXPECT_EQ(env.spool_folders(), 0u);
}

// A sign-out while the devices open, after the meeting was created at the service: the meeting is
// ended under the sign-in it belongs to before the tokens go, and the session then ends without a
// word and without recording.
TEST(WholeSession, ASignOutWhileTheDevicesOpenEndsTheMeetingCreatedForThem) {
    ManualTimers timers;  // the sign-out's wait for the end runs out only when the test says
    WholeEnv env;
    std::promise<void> opened;
    std::shared_future<void> open_devices = opened.get_future().share();
    std::atomic<bool> opening{false};
    auto first = env.start(run_meeting_session(env.m, std::nullopt, env.spoken(), [&] {
        opening = true;
        open_devices.wait();
    }));
    ASSERT_TRUE(eventually([&] { return opening.load(); }, 60s));
    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    const std::string end = meetings_path() + "/" + meetings[0].id + "/end";

    ASSERT_NO_FATAL_FAILURE(sign_out_ending(env, end));

    opened.set_value();
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    first.get();
    EXPECT_FALSE(env.has_session());
    EXPECT_EQ(env.error(), std::nullopt);
    EXPECT_EQ(env.svc.count("POST", end), 1u);
    EXPECT_EQ(env.svc.count("POST", meetings_path() + "/" + meetings[0].id + "/chunks"), 0u);
    EXPECT_TRUE(env.shell.calls("show_notice").empty());
}

// Both live streams of the meeting have told the service the audio ended and wait for its last
// words, which the script never sends.
bool streams_drain(const FakeStt& stt) {
    return stt.wait_for(
        [&] {
            const auto conns = stt.connections();
            return conns.size() == 2 && std::ranges::all_of(conns, [](const auto& c) {
                       return !c.events.empty() &&
                              c.events.back().kind == fake::SttEvent::Kind::end && !c.ended;
                   });
        },
        60s);
}

// The service drops the connections of both streams, one after the other.
void drop_both(FakeStt& stt) {
    for (std::size_t dropped = 1; dropped <= 2; ++dropped) {
        ASSERT_TRUE(stt.drop());
        ASSERT_TRUE(stt.wait_for(
            [&] {
                const auto conns = stt.connections();
                return static_cast<std::size_t>(std::ranges::count_if(
                           conns, [](const auto& c) { return c.ended; })) >= dropped;
            },
            30s));
    }
}

// The service ends both streams with an error, one after the other.
void fail_both(FakeStt& stt) {
    for (std::size_t failed = 1; failed <= 2; ++failed) {
        ASSERT_TRUE(stt.send(FakeStt::error(503, "overloaded")));
        ASSERT_TRUE(stt.wait_for(
            [&] {
                const auto conns = stt.connections();
                return static_cast<std::size_t>(std::ranges::count_if(
                           conns, [](const auto& c) { return c.ended; })) >= failed;
            },
            30s));
    }
}

SttScript never_finishes() {
    SttScript script;
    script.after_end = {};
    return script;
}

// New notes started while a live meeting's streams still wait for the service's last words;
// the streams then fail. What they report is the earlier meeting's: the new notes' HUD keeps its
// own warning, and the flush still ends the earlier meeting once the streams are done.
TEST(WholeSession, AnEarlierLiveMeetingsStreamsFailingAfterTheHandOverStayOutOfTheNewHud) {
    WholeEnv env({.speed = 1});  // the finish would wait its full 30 s per stream
    FakeStt stt;
    use_live_notes(env, stt);
    stt.set_script(never_finishes());

    auto first = env.start(run_meeting_session(env.m, std::nullopt, env.spoken()));
    ASSERT_TRUE(streams_drain(stt));
    ASSERT_TRUE(env.m->finishing());
    start_taking_notes(env.m, std::nullopt);
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    first.get();
    ASSERT_EQ(env.runner->starts().size(), 1u);
    const std::string own = "Only your microphone is being used: no system audio here";
    set_meeting_warning(*env.m, own);
    const std::size_t events_before = env.shell.events("meeting-changed").size();

    ASSERT_NO_FATAL_FAILURE(fail_both(stt));
    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    const std::string end = meetings_path() + "/" + meetings[0].id + "/end";
    ASSERT_TRUE(env.svc.wait_request("POST", end, 60s));

    EXPECT_EQ(env.m->data.lock()->warning, own);
    const auto events = env.shell.events("meeting-changed");
    for (std::size_t i = events_before; i < events.size(); ++i) {
        const json warning = json::parse(events[i])["warning"];
        EXPECT_EQ(warning, own) << events[i];
    }
    EXPECT_TRUE(env.has_session()) << "the new notes go on";
    EXPECT_EQ(env.svc.count("POST", end), 1u);
    EXPECT_TRUE(env.agent_home_routes().empty());
}

// A sign-out at each point of the hand-over from a live meeting that still finishes to new
// notes: before it, and after it while the earlier meeting's streams still drain (its uploader
// has ended and left the sign-out's list). The earlier meeting is ended once, under the sign-in it
// belongs to, before the tokens go; nothing of it is shown to the person who is leaving.
TEST(WholeSession, ASignOutAtEachPointOfTheHandOverEndsTheEarlierMeetingOnceUnderItsSignIn) {
    struct Case {
        std::string name;
        bool handed_over;
    };
    for (const auto& c : {Case{"while the last notes finish", false},
                          Case{"after new notes took over, while the streams drain", true}}) {
        SCOPED_TRACE(c.name);
        ManualTimers timers;  // no wait of the finish or the sign-out runs out on its own
        WholeEnv env({.speed = 1});
        FakeStt stt;
        use_live_notes(env, stt);
        stt.set_script(never_finishes());

        auto first = env.start(run_meeting_session(env.m, std::nullopt, env.spoken()));
        ASSERT_TRUE(streams_drain(stt));
        if (c.handed_over) {
            start_taking_notes(env.m, std::nullopt);
            ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
        }
        const auto meetings = env.svc.meetings();
        ASSERT_EQ(meetings.size(), 1u);
        const std::string end = meetings_path() + "/" + meetings[0].id + "/end";

        ASSERT_NO_FATAL_FAILURE(sign_out_ending(env, end));

        // The streams end after the sign-out; the session (or the flush) then ends without a
        // word.
        ASSERT_NO_FATAL_FAILURE(drop_both(stt));
        ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
        first.get();
        // Only the new notes' session, if any, is left.
        EXPECT_EQ(env.has_session(), c.handed_over);
        EXPECT_EQ(env.svc.count("POST", end), 1u);
        EXPECT_TRUE(env.shell.calls("show_notice").empty());
        EXPECT_TRUE(env.agent_home_routes().empty());
        EXPECT_EQ(env.error(), std::nullopt);
    }
}

// The sign-out's end of the meeting makes the service refuse its passages (409): the session
// stops and finishes while the sign-out still waits for the end's answer. The meeting is ended
// once, by the sign-out, and the session shows nothing of it: no "Writing your notes…", no
// Agent Home mid sign-out.
TEST(WholeSession, ASignOutsEndIsTheMeetingsOnlyEndWhenItsUploadsThenGetRefused) {
    ManualTimers timers;  // the uploader's back-off and the sign-out's limit
    std::atomic<bool> ended{false};
    std::atomic<int> end_calls{0};
    WholeEnv env({.speed = 1});
    env.svc.on_prefix("POST", meetings_path() + "/", [&](const fake::Request& r) {
        if (r.path.ends_with("/end")) {
            ended = true;
            // The sign-out's end: its answer waits until the sign-out's limit runs out.
            if (++end_calls == 1) return Reply::stalled();
            return Reply::json(200, {{"status", "processing"}});
        }
        if (ended) return Reply::json(409, {{"detail", "the meeting is not recording"}});
        return Reply::json(503, {{"title", "offline"}});
    });
    const CaptureSetup capture = one_sentence_then_quiet(env.dir.path(), "me");
    auto first = env.start(run_meeting_session(env.m, std::nullopt, capture));
    // A passage was refused; the uploader waits its first second.
    ASSERT_TRUE(eventually([&] { return timers.due_in(1s); }, 60s));
    const std::string end = meetings_path() + "/" + env.svc.meetings().at(0).id + "/end";

    auto signed_out = env.start(perform_sign_out(env.core, Status::signed_out, false));
    ASSERT_TRUE(env.svc.wait_request("POST", end, 30s));
    ASSERT_TRUE(eventually([&] { return timers.due_in(5s); }));
    // The uploader tries again and hears that the meeting no longer records.
    timers.move(1s);
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    first.get();
    EXPECT_NE(signed_out.wait_for(0s), std::future_status::ready);
    timers.move(4s);
    ASSERT_EQ(signed_out.wait_for(30s), std::future_status::ready);
    signed_out.get();

    EXPECT_EQ(env.svc.count("POST", end), 1u);
    EXPECT_FALSE(env.has_session());
    EXPECT_TRUE(env.shell.calls("show_notice").empty());
    EXPECT_TRUE(env.agent_home_routes().empty());
    EXPECT_EQ(env.error(), std::nullopt);
    EXPECT_EQ(env.spool_folders(), 0u);
}

// The meeting is created at the service while the sign-out waits for the ends of the others: it
// is ended too, under the sign-in it was created for, before the tokens go.
TEST(WholeSession, AMeetingCreatedWhileTheSignOutWaitsIsEndedUnderItsSignIn) {
    ManualTimers timers;  // the sign-out's limit runs out only when the test says
    WholeEnv env({.speed = 1});
    const std::string create = meetings_path();
    const json created = {{"id", "4d3c2b1a-0f9e-4d8c-8b7a-695847362514"}};
    env.svc.on("POST", create, [&](const fake::Request&) {
        // Answered once the sign-out has begun: it waits for this answer, or has already
        // taken the tokens.
        eventually([&] { return timers.due_in(5s) || !has_session(*env.core); }, 30s);
        return Reply::json(201, created);
    });
    auto first = env.start(run_meeting_session(env.m, std::nullopt, env.spoken()));
    ASSERT_TRUE(env.svc.wait_request("POST", create, 30s));

    const std::string end = meetings_path() + "/4d3c2b1a-0f9e-4d8c-8b7a-695847362514/end";
    ASSERT_NO_FATAL_FAILURE(sign_out_ending(env, end));

    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    first.get();
    EXPECT_FALSE(env.has_session());
    EXPECT_EQ(env.error(), std::nullopt);
    EXPECT_TRUE(env.shell.calls("show_notice").empty());
    EXPECT_EQ(env.svc.count("POST", end), 1u);
}

}  // namespace
}  // namespace brisko::test
