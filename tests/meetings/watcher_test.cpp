// The call watcher: its ordering and pass rules driven by hand, then the whole task against a
// real PulseAudio daemon whose recorders name themselves as call apps; and the explainer gate.
#include "meetings/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string_view>

#include "config/prefs.h"
#include "manual_timers.h"
#include "meetings/tasks.h"
#include "meetings_env.h"
#include "pulse_daemon.h"
#include "testing/log_capture.h"

namespace brisko::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const CallApp kZoom{"zoom", "zoom", "Zoom"};
const CallApp kFirefox{"firefox", "meet", "a browser call"};
constexpr auto kTick = 2s;  // the watcher's, between two passes

TEST(OrderCallApps, BrowserCallsLastAndNeighbouringTwinsOnce) {
    struct Case {
        std::string name;
        std::vector<std::string> names;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"browser listed first", {"firefox", "zoom"}, {"zoom", "firefox"}},
        {"other programs dropped", {"pacat", "Zoom.exe", "arecord"}, {"Zoom.exe"}},
        {"two processes of one app", {"zoom", "ZOOM.EXE.EXE", "teams"}, {"zoom", "teams"}},
        {"twins apart stay", {"zoom", "teams", "zoom"}, {"zoom", "teams", "zoom"}},
        {"browsers keep their order",
         {"chrome", "slack", "firefox", "msedge"},
         {"slack", "chrome"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> keys;
        for (const auto& app : order_call_apps(c.names)) keys.push_back(app.key);
        EXPECT_EQ(keys, c.keys) << c.name;
    }
}

TEST(WatchPass, WithdrawsAfterTenSecondsAndStopsAfterSixtyOnlyForAnAppsRecording) {
    const WatchLimits limits{10s, 60s};
    const MonoTime t0{};
    struct Case {
        std::string name;
        std::chrono::seconds unseen;  // since the app was last listed
        bool session_for_app;
        SessionPhase phase;
        bool withdraw;
        bool stop;
    };
    const std::vector<Case> cases = {
        {"offer at 10 s", 10s, false, SessionPhase::recording, false, false},
        {"offer at 12 s", 12s, false, SessionPhase::recording, true, false},
        {"session at 60 s", 60s, true, SessionPhase::recording, true, false},
        {"session at 62 s", 62s, true, SessionPhase::recording, true, true},
        {"session by hand at 62 s", 62s, false, SessionPhase::recording, true, false},
        {"starting at 62 s", 62s, true, SessionPhase::starting, true, false},
        {"finishing at 62 s", 62s, true, SessionPhase::finishing, true, false},
    };
    for (const auto& c : cases) {
        MeetingsData d;
        d.settings.auto_offer = false;  // a stop happens whatever the offers setting
        d.offer = kZoom;
        d.last_seen["zoom"] = t0;
        MeetingSession s;
        if (c.session_for_app) s.app = kZoom;
        s.phase = c.phase;
        d.session = s;
        const auto out = watch_pass(d, {}, t0 + c.unseen, limits);
        EXPECT_EQ(out.withdraw, c.withdraw) << c.name;
        EXPECT_EQ(out.stop, c.stop) << c.name;
        EXPECT_FALSE(out.candidate) << c.name;
    }
}

TEST(WatchPass, CandidateIsTheFirstNotDismissedAndDismissalsEndWhenUnlisted) {
    const WatchLimits limits{10s, 60s};
    const MonoTime now{};
    MeetingsData d;
    d.dismissed = {"zoom", "teams"};
    auto out = watch_pass(d, {kZoom, kFirefox}, now, limits);
    ASSERT_TRUE(out.candidate);
    EXPECT_EQ(out.candidate->key, "firefox");
    EXPECT_EQ(d.dismissed, std::set<std::string>{"zoom"});
    EXPECT_EQ(d.last_seen.size(), 2u);
    // Nothing is offered beside a waiting explainer, an offer or a session, or with offers off.
    d.explainer_request = StartRequest{};
    EXPECT_FALSE(watch_pass(d, {kFirefox}, now, limits).candidate);
    d.explainer_request.reset();
    d.settings.auto_offer = false;
    EXPECT_FALSE(watch_pass(d, {kFirefox}, now, limits).candidate);
}

// The person's Stop while the call goes on turns that call down like "Not now": no offer comes
// back until its app has let go of the microphone.
TEST(WatchPass, AStopDuringTheCallTurnsItDownUntilItsAppLetsGo) {
    const WatchLimits limits{10s, 60s};
    const MonoTime t0{};
    struct Case {
        std::string name;
        std::optional<CallApp> session_app;  // none: notes started by hand
        std::function<void(Meetings&)> stop;
    };
    const std::vector<Case> cases = {
        {"the page's Stop", kZoom, [](Meetings& m) { m.meeting_stop(); }},
        {"the tray's Stop", kZoom, [](Meetings& m) { m.stop(); }},
        {"Stop of notes started by hand", std::nullopt, [](Meetings& m) { m.meeting_stop(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingsEnv env;
        env.sign_in();
        {
            auto d = env.m->data.lock();
            // The watcher saw the call app at its latest pass, and a program long ago.
            d->last_seen["teams"] = t0 - 30s;
            watch_pass(*d, {kZoom}, t0, limits);
            MeetingSession s;
            s.app = c.session_app;
            s.phase = SessionPhase::recording;
            d->session = std::move(s);
        }
        c.stop(*env.m);
        auto d = env.m->data.lock();
        EXPECT_EQ(d->dismissed, std::set<std::string>{"zoom"});
        d->session.reset();  // the notes have ended
        EXPECT_FALSE(watch_pass(*d, {kZoom}, t0 + 2s, limits).candidate);
        EXPECT_FALSE(watch_pass(*d, {kZoom}, t0 + 4s, limits).candidate);
        // It lets go for one pass; the next time it takes the microphone it is offered again.
        EXPECT_FALSE(watch_pass(*d, {}, t0 + 6s, limits).candidate);
        const auto again = watch_pass(*d, {kZoom}, t0 + 8s, limits).candidate;
        ASSERT_TRUE(again);
        EXPECT_EQ(again->key, "zoom");
    }
}

// The settings a window is asked with that decide how it looks and behaves on the desktop.
struct Looks {
    bool frame;
    bool overlay_title_bar;
    bool resizable;
    bool minimizable;
    bool maximizable;
    bool always_on_top;
    bool all_workspaces;
    bool focus;
    bool transparent;
    bool centred;
    bool top_right;
};

void expect_looks(const WindowSpec& s, const Looks& want) {
    const Looks got{s.frame,       s.overlay_title_bar, s.resizable,      s.minimizable,
                    s.maximizable, s.always_on_top,     s.all_workspaces, s.focus,
                    s.transparent, s.centred,           s.top_right};
    const auto row = [](const Looks& l) {
        return std::vector<bool>{
            l.frame,       l.overlay_title_bar, l.resizable,      l.minimizable,
            l.maximizable, l.always_on_top,     l.all_workspaces, l.focus,
            l.transparent, l.centred,           l.top_right};
    };
    EXPECT_EQ(row(got), row(want)) << s.label
                                   << ": frame, overlay title bar, resizable, minimise, zoom, on "
                                      "top, all workspaces, focus, transparent, centred, top right";
}

// The explainer stands before the first start only, and that is remembered across a restart.
TEST(ExplainerGate, ShownOnceThenRememberedAcrossARestart) {
    MeetingsEnv env;
    // Signed out, nothing happens.
    start_taking_notes(env.m, kZoom);
    EXPECT_TRUE(env.shell.calls().empty());

    env.sign_in();
    start_taking_notes(env.m, kZoom);
    start_taking_notes(env.m, std::nullopt);  // the latest start waits; the window comes forward
    EXPECT_EQ(env.m->meeting_state().state, "explainer");
    EXPECT_TRUE(env.runner->starts().empty());
    const auto opened = env.shell.calls("open_window");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].label, "meeting-explainer");
    EXPECT_EQ(opened[0].payload, "explainer.html");
    EXPECT_EQ(env.last_meeting_event()["state"], "explainer");

    // Declining drops the waiting start; the gate stays closed.
    on_explainer_answer(env.m, false);
    EXPECT_EQ(env.m->meeting_state().state, "idle");
    EXPECT_FALSE(env.core->prefs.lock()->meeting_explainer_seen);

    // The answer returns before prefs.json is written; the test waits for the write.
    std::promise<void> written;
    auto write_ended = written.get_future();
    env.core->prefs_writer = [&written](const Prefs& prefs, const std::filesystem::path& dir) {
        auto saved = save_prefs(prefs, dir);
        written.set_value();
        return saved;
    };
    start_taking_notes(env.m, kZoom);
    env.m->meeting_explainer_answer(true);
    ASSERT_EQ(env.runner->starts().size(), 1u);
    EXPECT_EQ(env.runner->starts()[0]->key, "zoom");
    EXPECT_EQ(env.m->meeting_state().session->label, "Zoom");
    EXPECT_TRUE(env.shell.wait_for([](const ShellCall& c) {
        return c.op == "destroy_window" && c.label == "meeting-explainer";
    }));
    ASSERT_EQ(write_ended.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(load_prefs(env.dir.path()).meeting_explainer_seen);

    // A restart: a new Core and controller from the same data folder.
    MeetingsEnv again;
    again.sign_in();
    again.core->prefs.set(load_prefs(env.dir.path()));
    again.m->meeting_start();
    EXPECT_EQ(again.runner->starts().size(), 1u);
    EXPECT_TRUE(again.shell.calls("open_window").empty());
}

TEST(ExplainerGate, ClosingTheWindowDeclinesAndAnAnswerWithoutAStartOnlyRecordsIt) {
    MeetingsEnv env;
    env.sign_in();
    std::function<void()> close_request;
    env.shell.on_open_window = [&](const WindowSpec& spec, std::function<void(bool)> done) {
        EXPECT_EQ(spec.title, "Before Brisko takes notes");
        EXPECT_EQ(spec.width, 560);
        EXPECT_EQ(spec.height, 740);
        // A question to the person: centred, on top, fixed in size, taking the keyboard.
        expect_looks(spec, {.frame = true,
                            .overlay_title_bar = true,
                            .resizable = false,
                            .minimizable = false,
                            .maximizable = false,
                            .always_on_top = true,
                            .all_workspaces = false,
                            .focus = true,
                            .transparent = false,
                            .centred = true,
                            .top_right = false});
        close_request = spec.on_close_request;
        done(true);
    };
    env.m->meeting_start();
    ASSERT_TRUE(close_request);
    close_request();
    EXPECT_EQ(env.m->meeting_state().state, "idle");
    EXPECT_TRUE(env.runner->starts().empty());

    env.m->meeting_explainer_answer(true);
    EXPECT_TRUE(env.runner->starts().empty());
    EXPECT_TRUE(env.core->prefs.lock()->meeting_explainer_seen);
}

// The answer's write still waiting when the runtime stops (a slow disk) lets the core go with the
// rest of the run: nothing waiting for the write keeps the core.
TEST(ExplainerGate, AnAnswerWhoseWriteNeverRanLetsTheCoreGo) {
    std::weak_ptr<Core> core;
    {
        MeetingsEnv env(CoreEnvOptions{.blocking = 1});
        env.sign_in();
        core = env.core;
        BusyBlockingPool pool(*env.runtime);
        env.m->meeting_start();
        env.m->meeting_explainer_answer(true);
        ASSERT_EQ(env.runner->starts().size(), 1u);
        EXPECT_TRUE(env.core->prefs.lock()->meeting_explainer_seen);
    }
    EXPECT_TRUE(core.expired()) << "the core outlived its run";
}

// An explainer window that can't be made leaves the start waiting and says why in the log.
TEST(ExplainerGate, AWindowThatCannotBeMadeIsLoggedWithItsError) {
    LogCapture log;
    MeetingsEnv env;
    env.sign_in();
    env.shell.on_open_window = [](const WindowSpec&, std::function<void(bool)> done) {
        done(false);
    };
    env.m->meeting_start();
    EXPECT_EQ(env.m->meeting_state().state, "explainer");
    const auto lines = log.lines_with("couldn't open the explainer");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find(" WARN brisko_desktop_lib::meetings: couldn't open the explainer "
                            "error=\"no web view could be made for the explainer window\""),
              std::string::npos)
        << lines[0];
}

// A listing that fails with an exception says nothing of the sound server: the pass is skipped, so
// detection stays, and the offer made before is neither withdrawn nor made again.
TEST(WatchCalls, AListingThatThrowsSkipsThePass) {
    ManualTimers timers;  // the watcher ticks only when the test moves the time
    MeetingsEnv env(CoreEnvOptions{.speed = 1});
    env.sign_in_for_meetings();
    auto listings = std::make_shared<std::atomic<int>>(0);
    env.m->lister = [listings]() -> std::optional<std::vector<std::string>> {
        if (listings->fetch_add(1) == 0) return std::vector<std::string>{"zoom"};
        throw std::runtime_error("the listing broke");
    };
    env.runtime->spawn(watch_calls(env.m), "watch_calls");
    // The first pass, at once, offers; the next tick is armed once it is over.
    ASSERT_TRUE(eventually([&] { return timers.due_in(kTick); }));
    ASSERT_TRUE(env.m->data.lock()->offer.has_value());
    EXPECT_TRUE(env.m->meeting_state().detection);

    // Ten failed listings: twenty seconds of the watcher's ticks, twice the withdrawal time.
    for (int i = 0; i < 10; ++i) {
        timers.move(kTick);
        // The tick after is armed once this one's listing has failed.
        ASSERT_TRUE(eventually([&] { return timers.due_in(kTick); })) << "tick " << i + 1;
    }
    EXPECT_EQ(listings->load(), 11);
    EXPECT_EQ(env.m->watcher_passes.load(), 1u);
    const MeetingState state = env.m->meeting_state();
    EXPECT_TRUE(state.detection);
    EXPECT_EQ(state.state, "offer");
    EXPECT_EQ(env.shell.calls("open_window").size(), 1u);
    EXPECT_TRUE(env.shell.calls("destroy_window").empty());
}

// A PulseAudio daemon of the test's own, with recorders that name themselves as call apps.
// The watcher's timer runs on manual time: a pass happens only when the test moves the time on by
// a tick, so the time limits are counted in exact ticks whatever the machine's load.
class WatcherOnPulse : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_ = std::make_unique<audio_test::PulseDaemon>();
        if (!daemon_->skip_reason().empty()) GTEST_SKIP() << daemon_->skip_reason();
        env_ = std::make_unique<MeetingsEnv>(CoreEnvOptions{.speed = 1});
        env_->m->lister = pulse_input_lister(daemon_->server());
        env_->core->prefs.lock()->meeting_explainer_seen = true;
    }
    void TearDown() override {
        recorders_.clear();
        env_.reset();
        daemon_.reset();
    }

    // A recorder of the default source whose binary reads as `binary`; waits until the sound
    // server lists it.
    void record_as(const std::string& binary) {
        auto child = ChildProcess::start(
            {"pacat", "--record", "--server=" + daemon_->server(), "--device=mic"},
            {"PULSE_PROP=application.process.binary=" + binary}, ChildProcess::Output::discard);
        ASSERT_TRUE(child);
        recorders_.emplace(binary, std::move(*child));
        ASSERT_TRUE(eventually([&] { return listed(binary); })) << binary;
    }
    void stop_recording(const std::string& binary) {
        recorders_.erase(binary);
        ASSERT_TRUE(eventually([&] { return !listed(binary); })) << binary;
    }
    bool listed(const std::string& binary) {
        auto names = meeting_audio::audio_input_process_names(daemon_->server());
        return std::find(names.begin(), names.end(), binary) != names.end();
    }
    // Starts the watcher and waits for its first pass, made at once.
    [[nodiscard]] bool start_watcher() {
        env_->runtime->spawn(watch_calls(env_->m), "watch_calls");
        return eventually([&] { return timers_.due_in(kTick); });
    }
    // Moves the time on by `n` ticks, one at a time, each a pass of the watcher: the next tick
    // is armed once the pass and what it decided are done.
    [[nodiscard]] bool ticks(int n) {
        for (int i = 0; i < n; ++i) {
            const auto before = env_->m->watcher_passes.load();
            timers_.move(kTick);
            if (!eventually([&] { return timers_.due_in(kTick); })) return false;
            EXPECT_EQ(env_->m->watcher_passes.load(), before + 1);
        }
        return true;
    }
    // Timer time since the latest pass that listed the app.
    std::chrono::nanoseconds unseen_for(const std::string& key) {
        return ProgramClock::now() - env_->m->data.lock()->last_seen.at(key);
    }
    std::size_t offers_opened() { return env_->shell.calls("open_window").size(); }
    std::optional<CallApp> offer() { return env_->m->data.lock()->offer; }
    ManualTimers timers_;  // outlives the watcher and its timer
    std::unique_ptr<audio_test::PulseDaemon> daemon_;
    std::unique_ptr<MeetingsEnv> env_;
    std::map<std::string, ChildProcess> recorders_;
};

TEST_F(WatcherOnPulse, ZoomBeforeABrowserCallAndADeclinedAppNotOfferedAgain) {
    record_as("firefox");
    record_as("zoom");
    env_->sign_in();
    ASSERT_TRUE(start_watcher());
    ASSERT_TRUE(offer().has_value());
    EXPECT_EQ(offer()->key, "zoom");
    // The window is opened right after the offer is set.
    ASSERT_TRUE(eventually([&] { return !env_->shell.opened_specs().empty(); }));
    EXPECT_EQ(env_->shell.calls("open_window").at(0).payload, "offer.html");
    // A floating card at the top right that leaves the keyboard with the call app.
    const WindowSpec asked = env_->shell.opened_specs().at(0);
    EXPECT_EQ(asked.label, "meeting-offer");
    EXPECT_EQ(asked.title, "Brisko");
    EXPECT_EQ(asked.width, 392);
    EXPECT_EQ(asked.height, 300);
    expect_looks(asked, {.frame = false,
                         .overlay_title_bar = false,
                         .resizable = false,
                         .minimizable = true,
                         .maximizable = true,
                         .always_on_top = true,
                         .all_workspaces = true,
                         .focus = false,
                         .transparent = true,
                         .centred = false,
                         .top_right = true});
    EXPECT_FALSE(asked.shadow);
    // The offer is published after it is set.
    ASSERT_TRUE(eventually([&] {
        const json e = env_->last_meeting_event();
        return e.is_object() && e.value("state", "") == "offer";
    }));
    const json shown = env_->last_meeting_event();
    EXPECT_EQ(shown["state"], "offer");
    EXPECT_EQ(shown["offer"], json({{"platform", "zoom"}, {"label", "Zoom"}}));
    EXPECT_TRUE(shown["detection"].get<bool>());

    // Declined, Zoom is not offered again while it holds the microphone; the browser call is.
    env_->m->meeting_offer_answer(false);
    ASSERT_TRUE(ticks(1));
    ASSERT_TRUE(offer().has_value());
    EXPECT_EQ(offer()->key, "firefox");
    env_->m->meeting_offer_answer(false);
    const auto opened = offers_opened();
    ASSERT_TRUE(ticks(5));
    EXPECT_EQ(offers_opened(), opened);
    EXPECT_FALSE(offer());

    // Once a pass no longer sees Zoom, it is offered again when it takes the microphone.
    stop_recording("zoom");
    ASSERT_TRUE(ticks(1));
    ASSERT_FALSE(env_->m->data.lock()->dismissed.contains("zoom"));
    EXPECT_TRUE(env_->m->data.lock()->dismissed.contains("firefox"));
    EXPECT_FALSE(offer());
    record_as("zoom");
    ASSERT_TRUE(ticks(1));
    ASSERT_TRUE(offer().has_value());
    EXPECT_EQ(offer()->key, "zoom");
}

// The limit is 10 s since the last pass that listed the app, counted in 2 s ticks: the pass 10 s
// after it keeps the offer (not past the limit), the one 12 s after withdraws it.
TEST_F(WatcherOnPulse, OfferWithdrawnTenToTwelveSecondsAfterTheRecorderWasLastSeen) {
    record_as("zoom");
    env_->sign_in();
    ASSERT_TRUE(start_watcher());
    ASSERT_TRUE(offer().has_value());
    stop_recording("zoom");  // the first pass was the last to list it

    ASSERT_TRUE(ticks(5));
    EXPECT_EQ(unseen_for("zoom"), 10s);
    EXPECT_TRUE(offer().has_value());
    EXPECT_TRUE(env_->shell.calls("destroy_window").empty());
    EXPECT_EQ(env_->m->meeting_state().state, "offer");

    ASSERT_TRUE(ticks(1));
    EXPECT_EQ(unseen_for("zoom"), 12s);
    const auto destroyed = env_->shell.calls("destroy_window");
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0].label, "meeting-offer");
    EXPECT_FALSE(offer());
    EXPECT_EQ(env_->m->meeting_state().state, "idle");
    // Published right after the window goes.
    EXPECT_TRUE(eventually([&] { return env_->last_meeting_event()["state"] == "idle"; }));
}

// Whether the session's stop was asked for, seen by a task waiting on it as the session would.
// Waits until that task waits.
std::shared_ptr<std::atomic<bool>> watch_stop(MeetingsEnv& env) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto stop = env.m->data.lock()->session->stop;
    env.runtime->spawn(
        [](std::shared_ptr<Notify> n,
           std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<void> {
            co_await n->wait();
            *flag = true;
        }(stop, stopped),
        "session");
    EXPECT_TRUE(eventually([&] { return stop->waiting() == 1; }));
    return stopped;
}

// Whether a stop was asked of the session by now: asking takes its waiting task off at once.
bool stop_asked(MeetingsEnv& env) { return env.m->data.lock()->session->stop->waiting() == 0; }

// The limit is 60 s since the last pass that listed the app: the pass 60 s after it leaves the
// notes alone, the one 62 s after stops them. Notes started by hand are not the app's to stop.
TEST_F(WatcherOnPulse, SessionForTheAppStopsAMinuteAfterItLetsGoAndOneByHandDoesNot) {
    record_as("zoom");
    env_->sign_in();
    ASSERT_TRUE(start_watcher());
    ASSERT_TRUE(offer().has_value());
    env_->m->meeting_offer_answer(true);
    ASSERT_TRUE(is_taking_notes(*env_->m));
    auto stopped = watch_stop(*env_);
    stop_recording("zoom");  // the first pass was the last to list it

    ASSERT_TRUE(ticks(30));
    EXPECT_EQ(unseen_for("zoom"), 60s);
    EXPECT_FALSE(stop_asked(*env_));
    EXPECT_FALSE(stopped->load());

    ASSERT_TRUE(ticks(1));
    EXPECT_EQ(unseen_for("zoom"), 62s);
    EXPECT_TRUE(stop_asked(*env_));
    EXPECT_TRUE(eventually([&] { return stopped->load(); }));

    // Notes started by hand during a call.
    env_->m->data.lock()->session.reset();
    record_as("zoom");
    env_->m->meeting_start();
    ASSERT_TRUE(is_taking_notes(*env_->m));
    auto by_hand = watch_stop(*env_);
    ASSERT_TRUE(ticks(1));
    EXPECT_EQ(unseen_for("zoom"), 0s);  // this pass listed it
    EXPECT_FALSE(offer());              // nothing is offered beside notes
    stop_recording("zoom");
    // Past the minute, to 74 s: the tick that stopped the app's notes and six more.
    ASSERT_TRUE(ticks(37));
    EXPECT_EQ(unseen_for("zoom"), 74s);
    EXPECT_FALSE(stop_asked(*env_));
    EXPECT_FALSE(by_hand->load());
}

TEST_F(WatcherOnPulse, NoDetectionWhileTheSoundServerIsGone) {
    env_->sign_in();
    ASSERT_TRUE(start_watcher());
    EXPECT_TRUE(env_->m->meeting_state().detection);
    daemon_->kill_now();
    // The next pass finds no sound server.
    ASSERT_TRUE(ticks(1));
    EXPECT_FALSE(env_->m->meeting_state().detection);
    // The change is published after it is made.
    EXPECT_TRUE(eventually([&] {
        const json e = env_->last_meeting_event();
        return e.is_object() && e.value("detection", true) == false;
    }));
}

// The daemon's clients now, as "pactl list clients short" gives them, less pactl itself.
std::vector<std::string> daemon_clients(const audio_test::PulseDaemon& daemon) {
    const std::string command = "pactl --server=" + daemon.server() + " list clients short";
    std::vector<std::string> clients;
    FILE* out = popen(command.c_str(), "r");
    if (!out) return clients;
    char line[512];
    while (fgets(line, sizeof line, out))
        if (!std::string_view(line).contains("pactl")) clients.emplace_back(line);
    pclose(out);
    return clients;
}

// The watcher lists through one connection that stays from pass to pass.
TEST_F(WatcherOnPulse, OneConnectionToTheSoundServerServesEveryPass) {
    record_as("zoom");
    env_->sign_in();
    ASSERT_TRUE(start_watcher());
    // The test's own look at the recorder may take a moment to leave.
    std::vector<std::string> first;
    ASSERT_TRUE(eventually([&] { return (first = daemon_clients(*daemon_)).size() == 2; }))
        << "the recorder and the watcher; seen: " << first.size();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(ticks(1));
        EXPECT_EQ(daemon_clients(*daemon_), first) << "pass " << i + 2;
    }
    EXPECT_TRUE(env_->m->meeting_state().detection);
}

// A sound server restarted, whether or not a pass saw it gone, is listed again by the next pass.
TEST_F(WatcherOnPulse, ListsAgainOnceTheSoundServerIsBack) {
    env_->sign_in();
    ASSERT_TRUE(start_watcher());
    for (const bool pass_while_gone : {true, false}) {
        SCOPED_TRACE(pass_while_gone ? "a pass while it was gone" : "no pass while it was gone");
        recorders_.clear();
        env_->m->data.lock()->offer.reset();
        env_->m->data.lock()->dismissed.clear();
        daemon_->kill_hard();
        if (pass_while_gone) {
            ASSERT_TRUE(ticks(1));
            EXPECT_FALSE(env_->m->meeting_state().detection);
        }
        ASSERT_TRUE(daemon_->restart()) << daemon_->skip_reason();
        record_as("zoom");
        ASSERT_TRUE(ticks(1));
        EXPECT_TRUE(env_->m->meeting_state().detection);
        ASSERT_TRUE(offer().has_value());
        EXPECT_EQ(offer()->key, "zoom");
    }
}

}  // namespace
}  // namespace brisko::test
