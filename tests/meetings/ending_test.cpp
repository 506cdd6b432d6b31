// The end of a meeting at the service with what the person sees after it, and the offline flush
// that waits for the passage uploader: uploads that get through, and six hours that pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>

#include "auth/session.h"
#include "manual_timers.h"
#include "meetings/session.h"
#include "meetings/tasks.h"
#include "meetings_env.h"
#include "testing/log_capture.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
using fake::FakeService;
using fake::Reply;
using nlohmann::json;

const Uuid kOrg = *Uuid::parse(FakeService::kOrgId);
const Uuid kMeeting = *Uuid::parse("0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11");
const Uuid kOther = *Uuid::parse("7f1e2d3c-4b5a-4968-8776-655443322110");
const std::string kMeetingPath = std::string("/v1/orgs/") + FakeService::kOrgId +
                                 "/meetings/0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11";
const std::string kOffline =
    "You seem to be offline: 1 bit of speech from this call is waiting, encrypted on this "
    "laptop. Your notes will be written when you're back online (keep Brisko running).";
const std::string kGaveUp =
    "Some speech from your last call couldn't be uploaded, so its notes may be incomplete. The "
    "waiting audio was deleted.";
const std::string kLiveNotice = "Writing your notes… they'll open in Brisko";
const std::string kBackOnline = "Back online: writing the notes from your earlier call";

std::vector<std::string> payloads(const RecordingShell& shell, const std::string& op) {
    std::vector<std::string> out;
    for (const auto& c : shell.calls(op)) out.push_back(c.payload.empty() ? c.label : c.payload);
    return out;
}

std::vector<std::chrono::nanoseconds> in_ns(const std::vector<std::chrono::seconds>& waits) {
    return {waits.begin(), waits.end()};
}

// The waits armed so far, shortest first: for waits armed from two tasks at once.
std::vector<std::chrono::nanoseconds> sorted_waits(const ManualTimers& timers) {
    auto waits = timers.waits();
    std::ranges::sort(waits);
    return waits;
}

TEST(EndMeeting, RecordsTheMeetingAndShowsTheNotesEvenWhenTheCallFails) {
    struct Case {
        std::string name;
        Reply reply;
        EndedBy by;
        std::string label;
        std::optional<Uuid> session;  // the meeting of the running session, if any
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"live, started for a call app", Reply::json(200, {{"status", "processing"}}),
         EndedBy::session, "Zoom", kMeeting, std::nullopt},
        {"live, started by hand", Reply::json(200, {}), EndedBy::session, "", kMeeting,
         std::nullopt},
        {"500 with a title", Reply::json(500, {{"title", "down"}}), EndedBy::session, "Zoom",
         kMeeting, "Notes may be incomplete: down"},
        {"500 without a body", Reply{.status = 500}, EndedBy::session, "Zoom", kMeeting,
         "Notes may be incomplete: HTTP 500"},
        {"401", Reply::json(401, {{"detail", "expired"}}), EndedBy::session, "Zoom", kMeeting,
         "Notes may be incomplete: the sign-in expired"},
        {"by the flush, while another meeting records", Reply::json(200, {}),
         EndedBy::offline_flush, "Meet", kOther, std::nullopt},
        // Nothing waited offline: the new meeting's person is told nothing of the earlier one.
        {"by the flush after a hand-over", Reply::json(200, {}), EndedBy::hand_over, "Meet", kOther,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The end call's limit at its real length, which no loaded machine comes near.
        MeetingsEnv env(CoreEnvOptions{.speed = 1});
        env.sign_in();
        env.svc.on("POST", kMeetingPath + "/end", c.reply);
        {
            auto d = env.m->data.lock();
            if (c.session) {
                d->session = MeetingSession{};
                d->session->meeting_id = *c.session;
            }
            d->levels = MeetingLevels{0.5f, 0.25f, true, false};
        }
        env.run(end_meeting(env.m, kOrg, kMeeting, c.label, c.by));
        const bool live = c.by == EndedBy::session;

        EXPECT_EQ(env.svc.count("POST", kMeetingPath + "/end"), 1u);
        {
            auto d = env.m->data.lock();
            ASSERT_TRUE(d->last);
            EXPECT_EQ(d->last->id, kMeeting);
            EXPECT_EQ(d->last->label, c.label);
            EXPECT_EQ(d->last->ended_at, TestClock::kStartMs);
            EXPECT_EQ(d->error, c.error);
            const bool ours = c.session == kMeeting;
            EXPECT_EQ(d->session.has_value(), !ours);
            EXPECT_EQ(d->levels.me_speaking, !ours);
        }
        const auto state = env.last_meeting_event();
        EXPECT_EQ(state["last"]["id"], kMeeting.to_string());
        EXPECT_EQ(state["state"], c.session == kMeeting ? "idle" : "recording");
        std::vector<std::string> notices;
        if (c.by != EndedBy::hand_over) notices = {live ? kLiveNotice : kBackOnline};
        EXPECT_EQ(payloads(env.shell, "show_notice"), notices);
        // The program's own notice, so it carries the program's mark.
        for (const NoticeDetails& n : env.shell.notices()) {
            EXPECT_TRUE(n.own);
            EXPECT_EQ(n.agent_name, "Brisko");
            EXPECT_EQ(n.avatar_seed, "brisko");
        }
        EXPECT_EQ(env.shell.calls("schedule_notice_hide").size(), notices.size());
        const std::vector<std::string> hud =
            live ? std::vector<std::string>{"meeting-hud"} : std::vector<std::string>{};
        EXPECT_EQ(payloads(env.shell, "destroy_window"), hud);
        const std::vector<std::string> home =
            live ? std::vector<std::string>{"/meetings/" + kMeeting.to_string()}
                 : std::vector<std::string>{};
        EXPECT_EQ(payloads(env.shell, "show_agent_home"), home);
    }
}

TEST(CloseWindow, DestroysWithoutACloseRequestAndIgnoresAMissingWindow) {
    MeetingsEnv env;
    close_window(*env.core, "meeting-offer");
    const auto calls = env.shell.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "destroy_window");
    EXPECT_EQ(calls[0].label, "meeting-offer");
}

TEST(FlushOfflineMeeting, EndsTheMeetingWhenUploadsGetThroughOrSixHoursPass) {
    struct Case {
        std::string name;
        bool service_back;
        std::optional<std::string> error_before;
        std::optional<std::string> error_after;
        std::uint64_t sent;
    };
    const std::vector<Case> cases = {
        {"back online: the offline text goes", true, kOffline, std::nullopt, 1},
        {"six hours pass: the waiting audio is deleted", false, kOffline, kGaveUp, 0},
        {"six hours pass after another error: that error stays", false, "Couldn't start notes",
         "Couldn't start notes", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flush's six hours and the uploader's back-off pass only when the test moves the
        // time; the calls' limits keep their real length.
        ManualTimers timers;
        MeetingsEnv env(CoreEnvOptions{.speed = 1});
        env.sign_in();
        env.svc.on("POST", kMeetingPath + "/chunks",
                   c.service_back ? Reply::json(201, json::object()) : Reply::json(503, {}));
        auto spool = prepare_spool(*env.core);
        ASSERT_TRUE(spool) << spool.error();
        const auto folder = spool->folder();
        auto [tx, rx] = make_queue<SpeechChunk>(env.runtime->executor());
        Counter pending = std::make_shared<std::atomic<std::uint64_t>>(1);
        Counter sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        ASSERT_TRUE(tx.send(SpeechChunk{"me", 0, 0, "RIFF"}));
        tx.close();
        auto uploader = start_upload_chunks(std::move(*spool), std::move(rx), env.m, pending, sent,
                                            kOrg, kMeeting);
        env.m->data.lock()->error = c.error_before;

        auto flush = env.start(flush_offline_meeting(env.m, std::move(uploader), kOrg, kMeeting,
                                                     "Zoom", EndedBy::offline_flush));
        if (c.service_back) {
            // Delivered at once: the six hours were armed and nothing else.
            ASSERT_EQ(flush.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(timers.waits(), std::vector<std::chrono::nanoseconds>{21'600s});
        } else {
            // The flush waits its six hours while the uploader, refused, waits its first second.
            ASSERT_TRUE(eventually([&] { return timers.due_in(21'600s) && timers.due_in(1s); }));
            timers.move(21'600s - 1ms);
            // The uploader tried again and waits anew; the flush still waits.
            ASSERT_TRUE(eventually([&] { return timers.due_in(2s); }));
            EXPECT_NE(flush.wait_for(0s), std::future_status::ready);
            EXPECT_EQ(env.svc.count("POST", kMeetingPath + "/end"), 0u);
            timers.move(1ms);
            // Given up: the uploader stops at its wait, before the two minutes the flush gives
            // it can run out.
            ASSERT_EQ(flush.wait_for(30s), std::future_status::ready);
        }
        flush.get();

        EXPECT_EQ(sent->load(), c.sent);
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(env.svc.count("POST", kMeetingPath + "/end"), 1u);
        auto d = env.m->data.lock();
        EXPECT_EQ(d->error, c.error_after);
        ASSERT_TRUE(d->last);
        EXPECT_EQ(d->last->id, kMeeting);
        EXPECT_EQ(d->last->label, "Zoom");
        EXPECT_EQ(payloads(env.shell, "show_notice"), std::vector<std::string>{kBackOnline});
        EXPECT_TRUE(env.shell.calls("show_agent_home").empty());
        EXPECT_TRUE(env.shell.calls("destroy_window").empty());
    }
}

// The wait before the next try of the meetings left open runs out, and exactly then: a
// millisecond before, nothing more has gone out and the task still waits.
void retry_runs_out(MeetingsEnv& env, ManualTimers& timers, const std::future<void>& task,
                    std::chrono::seconds wait) {
    ASSERT_TRUE(eventually([&] { return timers.due_in(wait); })) << wait.count() << " s";
    // The task waits, so every call so far has been answered.
    const auto calls = env.svc.requests().size();
    timers.move(wait - 1ms);
    EXPECT_EQ(env.svc.requests().size(), calls);
    EXPECT_NE(task.wait_for(0s), std::future_status::ready);
    timers.move(1ms);
}

// A killed run's meetings, ended at the next start under the sign-in kept from that run: only
// the end call, retried while the service can't be reached (after 5 s, then twice as long each
// time), and nothing after a sign-out.
TEST(MeetingsLeftOpen, AreEndedUnderTheKeptSignInAndOnlyThere) {
    struct Case {
        std::string name;
        std::vector<Reply> replies;                    // of the first meeting's end call, in turn
        std::size_t calls;                             // end calls of the first meeting
        std::vector<std::chrono::seconds> waits = {};  // before each call tried again
        std::size_t refreshes = 0;
        bool sign_out_at_first_call = false;
    };
    const auto ok = Reply::json(200, {{"status", "processing"}});
    const std::vector<Case> cases = {
        {"ended at once", {ok}, 1},
        {"unreachable twice, then ended",
         {Reply::json(503, {}), Reply::json(502, {}), ok},
         3,
         {5s, 10s}},
        {"already ended at the service: logged, not retried",
         {Reply::json(409, {{"detail", "not recording"}})},
         1},
        {"unknown to the service: logged, not retried", {Reply::json(404, {})}, 1},
        {"401: the token is refreshed once and the call made again",
         {Reply::json(401, {}), ok},
         2,
         {},
         1},
        {"401 after the refresh too: given up", {Reply::json(401, {})}, 2, {}, 1},
        // The wait runs out and finds the meetings gone with the sign-in.
        {"signed out while the service was unreachable: not tried again",
         {Reply::json(503, {})},
         1,
         {5s},
         0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The waits between two tries end only when the test moves the time; the calls' limits
        // keep their real length.
        ManualTimers timers;
        MeetingsEnv env(CoreEnvOptions{.speed = 1});
        env.sign_in();
        const std::string other_path = std::string("/v1/orgs/") + FakeService::kOrgId +
                                       "/meetings/" + kOther.to_string() + "/end";
        if (c.sign_out_at_first_call) {
            env.svc.on("POST", kMeetingPath + "/end", [&](const fake::Request&) {
                env.m->sign_out();
                return Reply::json(503, {});
            });
        } else {
            env.svc.on_sequence("POST", kMeetingPath + "/end", c.replies);
        }
        env.m->data.lock()->left_open = {kMeeting, kOther};

        auto ended = env.start(end_meetings_left_open(env.m));
        for (const auto wait : c.waits)
            ASSERT_NO_FATAL_FAILURE(retry_runs_out(env, timers, ended, wait));
        ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
        ended.get();

        // No wait but these, each after the answer that asked for it.
        EXPECT_EQ(timers.waits(), in_ns(c.waits));
        const auto calls = env.svc.requests("POST", kMeetingPath + "/end");
        ASSERT_EQ(calls.size(), c.calls);
        for (const auto& r : calls) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer "));
        }
        EXPECT_EQ(env.svc.count("POST", other_path), c.sign_out_at_first_call ? 0u : 1u);
        EXPECT_EQ(env.svc.count("POST", FakeService::kTokenPath), c.refreshes);
        EXPECT_TRUE(env.m->data.lock()->left_open.empty());
        // Only logged: the person already has the interrupted-call note.
        EXPECT_TRUE(env.shell.events("meeting-changed").empty());
        EXPECT_EQ(env.m->data.lock()->error, std::nullopt);
        EXPECT_EQ(env.m->data.lock()->last.has_value(), false);
    }
}

// The end call's token may come from a refresh that finds another person signed in meanwhile:
// the meeting was the first person's, so nothing goes out.
TEST(MeetingsLeftOpen, ASignOutAndAnotherSignInDuringTheTokenFetchSendNothing) {
    ManualTimers timers;
    MeetingsEnv env(CoreEnvOptions{.speed = 1});
    env.sign_in("rt-1");
    env.m->data.lock()->org_id = kOrg;
    // The access token is due for a refresh at the end call.
    env.core->token_set.set(TokenSet{"at-rt-1", "rt-1", env.clock->now_ms() / 1000});
    std::once_flag once;
    env.svc.on("POST", FakeService::kTokenPath, [&](const fake::Request&) {
        // While the refresh is out: the first person signs out and the second signs in.
        std::call_once(once, [&] {
            {
                std::lock_guard g(env.core->session_store);
                env.core->refresh_token.set(std::nullopt);
                env.core->sign_outs.fetch_add(1);
            }
            env.m->sign_out();
            env.sign_in("rt-2");
        });
        return Reply::passed();
    });
    env.m->data.lock()->left_open = {kMeeting};

    env.run(end_meetings_left_open(env.m));

    EXPECT_EQ(env.svc.count("POST", FakeService::kTokenPath), 1u);
    for (const auto& r : env.svc.requests()) EXPECT_FALSE(r.path.ends_with("/end")) << r.path;
    EXPECT_TRUE(env.m->data.lock()->left_open.empty());
    // Not tried again either.
    EXPECT_TRUE(timers.waits().empty());
}

TEST(MeetingsLeftOpen, NoneLeftOpenMakesNoCall) {
    ManualTimers timers;
    MeetingsEnv env(CoreEnvOptions{.speed = 1});
    env.sign_in();
    env.run(end_meetings_left_open(env.m));
    for (const auto& r : env.svc.requests()) EXPECT_FALSE(r.path.ends_with("/end")) << r.path;
    EXPECT_TRUE(timers.waits().empty());
}

// A sign-out while the flush still retries the first person's speech: the flush ends at once with
// its spool, the offline text goes without a word, and once the next person has signed in not one
// call of the meeting goes out under their token (the end the sign-out sends goes under the
// first's), nor is anything shown to them.
TEST(FlushOfflineMeeting, ASignOutEndsItAtOnceAndTheNextSignInGetsNothingOfIt) {
    struct Case {
        std::string name;
        bool in_flight;  // the sign-out comes while an upload waits for its answer
    };
    const std::vector<Case> cases = {{"between two attempts", false},
                                     {"while an upload is on its way", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The six hours and the uploader's back-off end only when the test moves the time, and it
        // never moves them that far: only the sign-out can end the flush.
        ManualTimers timers;
        // What the service's handler uses outlives the service: the sign-out's end may reach it
        // after the case's checks.
        std::promise<void> arrived;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::mutex mutex;
        std::vector<std::string> tokens;  // the bearer of every call for the meeting
        bool first = true;
        MeetingsEnv env(CoreEnvOptions{.speed = 1});
        env.sign_in("rt-1");
        env.svc.on_prefix("POST", kMeetingPath + "/", [&](const fake::Request& r) {
            bool hold = false;
            {
                std::lock_guard g(mutex);
                tokens.push_back(r.header("Authorization").value_or(""));
                hold = std::exchange(first, false);
            }
            if (hold) arrived.set_value();
            // Held until the test lets it go; the limit only keeps a failed check from holding
            // the service for good.
            if (hold && c.in_flight) released.wait_for(60s);
            if (r.header("Authorization") != "Bearer at-rt-1")
                return Reply::json(201, json::object());
            return Reply::json(503, {{"title", "offline"}});
        });
        auto spool = prepare_spool(*env.core);
        ASSERT_TRUE(spool) << spool.error();
        const auto folder = spool->folder();
        auto [tx, rx] = make_queue<SpeechChunk>(env.runtime->executor());
        Counter pending = std::make_shared<std::atomic<std::uint64_t>>(1);
        Counter sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        ASSERT_TRUE(tx.send(SpeechChunk{"me", 0, 0, "RIFF"}));
        tx.close();
        auto uploader = start_upload_chunks(std::move(*spool), std::move(rx), env.m, pending, sent,
                                            kOrg, kMeeting);
        env.m->data.lock()->error = kOffline;
        auto flush = env.start(flush_offline_meeting(env.m, std::move(uploader), kOrg, kMeeting,
                                                     "Zoom", EndedBy::offline_flush));
        ASSERT_EQ(arrived.get_future().wait_for(30s), std::future_status::ready);
        // Refused, the uploader waits its first second before the next attempt.
        if (!c.in_flight) {
            ASSERT_TRUE(eventually([&] { return timers.due_in(1s); }));
        }

        auto signed_out = env.start(perform_sign_out(env.core, Status::signed_out, false));
        if (c.in_flight) {
            // The held service can't answer the end the sign-out sends: the sign-out goes on
            // when its 5 s for it run out.
            ASSERT_TRUE(eventually([&] { return timers.due_in(5s); }));
            timers.move(5s);
        }
        ASSERT_EQ(signed_out.wait_for(30s), std::future_status::ready);
        signed_out.get();
        env.sign_in("rt-2");
        release.set_value();
        ASSERT_EQ(flush.wait_for(30s), std::future_status::ready);
        flush.get();
        // The flush's six hours, the sign-out's limit and, between two attempts, the uploader's
        // first back-off: no other wait, and none ran out but the sign-out's.
        EXPECT_EQ(sorted_waits(timers),
                  c.in_flight ? in_ns({5s, 21'600s}) : in_ns({1s, 5s, 21'600s}));

        {
            std::lock_guard g(mutex);
            for (const auto& t : tokens) EXPECT_EQ(t, "Bearer at-rt-1");
        }
        // The sign-out's own end of the meeting, under the first sign-in as every call above
        // (bounded, so it may not have got through while the service was held).
        EXPECT_LE(env.svc.count("POST", kMeetingPath + "/end"), 1u);
        EXPECT_EQ(sent->load(), 0u);
        EXPECT_FALSE(fs::exists(folder));
        auto d = env.m->data.lock();
        EXPECT_EQ(d->error, std::nullopt);
        EXPECT_FALSE(d->last);
        EXPECT_TRUE(d->uploader_stops.empty());
        EXPECT_TRUE(env.shell.calls("show_notice").empty());
        EXPECT_TRUE(env.shell.calls("show_agent_home").empty());
    }
}

// A sign-out ends the meetings whose speech it deletes (a running session's, a waiting flush's),
// each once, under the sign-in they belong to and before its tokens go; a service that doesn't
// answer holds the sign-out for 5 s at most. A failure is only logged.
TEST(SignOutEndsMeetings, UnderTheirSignInBeforeTheTokensGoWithinAFewSeconds) {
    struct Case {
        std::string name;
        Reply reply;
        std::string line;  // the log line it leaves
        bool stalls = false;
    };
    const std::vector<Case> cases = {
        {"ended", Reply::json(200, {{"status", "processing"}}),
         "INFO brisko_desktop_lib::meetings: ended the meeting before signing out meeting=\"" +
             kMeeting.to_string() + "\""},
        {"refused", Reply::json(500, {{"title", "down"}}),
         "WARN brisko_desktop_lib::meetings: couldn't end the meeting before signing out "
         "meeting=\"" +
             kMeeting.to_string() + "\" error=\"down\""},
        {"no answer", Reply::stalled(),
         "WARN brisko_desktop_lib::meetings: couldn't end the meeting before signing out "
         "error=\"the service didn't answer in time\"",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualTimers timers;  // the sign-out's limit fires only when the test moves the time
        LogCapture log;
        // The end the service leaves unanswered is let go once the case is over, so the ends
        // finish before the test takes the runtime down.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> stopped{0};
        MeetingsEnv env(CoreEnvOptions{.speed = 1});
        env.sign_in("rt-1");
        {
            auto d = env.m->data.lock();
            // The session's uploader, and a flush's still waiting for an earlier meeting.
            d->uploader_stops.emplace(0, UploaderAtWork{kOrg, kMeeting, [&] { ++stopped; }});
            d->uploader_stops.emplace(1, UploaderAtWork{kOrg, kOther, [&] { ++stopped; }});
        }
        env.svc.on_prefix("POST", meetings_path() + "/", [&](const fake::Request&) {
            if (!c.stalls) return c.reply;
            // Held until the test lets it go; the limit only keeps a failed check from holding
            // the service for good.
            released.wait_for(60s);
            return Reply::json(200, {{"status", "processing"}});
        });

        auto done = env.start(perform_sign_out(env.core, Status::signed_out, true));
        if (c.stalls) {
            // Until the last millisecond of the 5 s the sign-out waits and the tokens stay; at
            // the end of them they go.
            ASSERT_TRUE(eventually([&] { return timers.due_in(5s); }));
            // The first end has reached the service, which keeps it unanswered.
            ASSERT_TRUE(env.svc.wait_for(
                [&] { return env.svc.count("POST", kMeetingPath + "/end") == 1; }, 20s));
            timers.move(5s - 1ms);
            EXPECT_NE(done.wait_for(0s), std::future_status::ready);
            EXPECT_TRUE(has_session(*env.core));
            EXPECT_TRUE(log.lines_with(c.line).empty()) << log.text();
            timers.move(1ms);
        }
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
        done.get();
        // The limit, armed for every case, and no other wait.
        EXPECT_EQ(timers.waits(), in_ns({5s}));

        const auto requests = env.svc.requests();
        std::vector<std::string> ended;
        std::size_t last_end = 0;
        std::size_t logout = requests.size();
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].path.ends_with("/end")) {
                ended.push_back(requests[i].path);
                last_end = i;
                EXPECT_EQ(requests[i].header("Authorization"), "Bearer at-rt-1");
            }
            if (requests[i].path == FakeService::kLogoutPath) logout = i;
        }
        if (c.stalls) {
            ASSERT_FALSE(ended.empty());
            EXPECT_EQ(ended[0], kMeetingPath + "/end");
        } else {
            EXPECT_EQ(ended, (std::vector<std::string>{
                                 kMeetingPath + "/end",
                                 meetings_path() + "/" + kOther.to_string() + "/end"}));
        }
        EXPECT_LT(last_end, logout);
        EXPECT_EQ(stopped.load(), 2);
        EXPECT_FALSE(has_session(*env.core));
        EXPECT_FALSE(log.lines_with(c.line).empty()) << log.text();
        if (c.stalls) {
            // Answered late, the end under way still gets through; the ends asked to stop go no
            // further.
            release.set_value();
            EXPECT_TRUE(eventually([&] {
                return !log.lines_with("ended the meeting before signing out").empty();
            })) << log.text();
        }
    }
}

}  // namespace
}  // namespace brisko::test
