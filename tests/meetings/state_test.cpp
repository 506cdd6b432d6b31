// The meeting snapshot: its exact bytes, its state word, publishing it and the stop permit.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cmath>
#include <limits>

#include "meetings/meetings.h"
#include "meetings_env.h"

namespace brisko::test {
namespace {

// The exact text that default_meeting_settings() is expected to serialize to, with its keys in
// this order; the idle and live cases splice it in, so a change to the defaults needs updating in
// one place.
const std::string kDefaultSettings =
    R"({"auto_offer":true,"language":null,"remind_attendees":true,"provider":"openrouter",)"
    R"("consent":{"country":"","country_name":"","rule":"recommended",)"
    R"("reminder":"Let everyone know you're taking notes.",)"
    R"("notice":"Heads up: I'm using Brisko to take notes on this call. The audio isn't )"
    R"(recorded or kept.","why":""}})";

// Each case compares the whole output of meeting_state_json byte for byte, so key order, escaping,
// number formatting and every null are all fixed by these strings.
TEST(MeetingStateJson, BytesForFixedStates) {
    struct Case {
        std::string name;
        MeetingState state;
        std::string json;
    };
    // The idle state leaves explainer_seen, offer, session and the rest unset, and the expected
    // text shows them as false or null; "platform":"linux" appears in every case without being set
    // here.
    MeetingState idle;
    idle.state = "idle";
    idle.signed_in = true;
    idle.settings = default_meeting_settings();
    // The levels are me, them, me_speaking, them_speaking in that order, so this becomes
    // "me":0.35,"them":1.0,"me_speaking":false,"them_speaking":true.
    idle.levels = {0.35f, 1.0f, false, true};
    idle.detection = true;

    MeetingState busy;
    busy.state = "recording";
    busy.signed_in = false;
    busy.settings = default_meeting_settings();
    busy.settings.auto_offer = false;
    busy.settings.language = "de";
    busy.settings.provider = "";
    // The consent fields go in the order country, country_name, rule, reminder, notice, why,
    // matching the keys of the expected "consent" object.
    busy.settings.consent = {"DE", "Germany", "required", "r", "n", "w"};
    busy.offer = MeetingState::Offer{"zoom", "Zoom"};
    // The positional fields map to meeting_id, platform, label, started_at, elapsed_secs, mode,
    // pending, sent, phase and mic_only; the empty meeting_id is written as null.
    busy.session = MeetingState::Session{std::nullopt, "other", "", 1750000000000, 7,
                                         "chunks",     2,       5,  "starting",    true};
    // The id is parsed in upper case but the expected "last" object writes it in lower case, so
    // the serializer prints the parsed value rather than the input text.
    busy.last =
        LastMeeting{*Uuid::parse("9D3E6A2B-8C41-4F0E-B7D2-6A5C4E3F2B10"), "Zoom", 1749999000000};
    // The inner quotes must come out escaped as \" inside the JSON string.
    busy.warning = "say \"hi\"";
    busy.error = "e";
    // A NaN level has no JSON number, so "me" is expected as null while the zero "them" level
    // keeps its ".0".
    busy.levels = {std::numeric_limits<float>::quiet_NaN(), 0.0f, true, false};
    busy.explainer_seen = true;
    busy.interrupted_note = "n\u00e9";

    // The live state starts as a copy of idle, so it shares the default settings, the levels and
    // detection=true, and only the state word and the session differ.
    MeetingState live = idle;
    live.state = "recording";
    live.session = MeetingState::Session{*Uuid::parse("0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11"),
                                         "zoom",
                                         "Zoom",
                                         1,
                                         0,
                                         "realtime",
                                         0,
                                         0,
                                         "recording",
                                         false};

    const std::vector<Case> cases = {
        {"idle", idle,
         R"({"state":"idle","signed_in":true,"settings":)" + kDefaultSettings +
             R"(,"offer":null,"session":null,"last":null,"warning":null,"error":null,)"
             R"("levels":{"me":0.35,"them":1.0,"me_speaking":false,"them_speaking":true},)"
             R"("explainer_seen":false,"platform":"linux","detection":true,"interrupted_note":null})"},
        {"everything present", busy,
         R"({"state":"recording","signed_in":false,"settings":{"auto_offer":false,"language":"de",)"
         R"("remind_attendees":true,"provider":"","consent":{"country":"DE","country_name":)"
         R"("Germany","rule":"required","reminder":"r","notice":"n","why":"w"}},)"
         R"("offer":{"platform":"zoom","label":"Zoom"},"session":{"meeting_id":null,)"
         R"("platform":"other","label":"","started_at":1750000000000,"elapsed_secs":7,)"
         R"("mode":"chunks","pending":2,"sent":5,"phase":"starting","mic_only":true},)"
         R"("last":{"id":"9d3e6a2b-8c41-4f0e-b7d2-6a5c4e3f2b10","label":"Zoom",)"
         R"("ended_at":1749999000000},"warning":"say \"hi\"","error":"e",)"
         R"("levels":{"me":null,"them":0.0,"me_speaking":true,"them_speaking":false},)"
         R"("explainer_seen":true,"platform":"linux","detection":false,)"
         "\"interrupted_note\":\"n\u00e9\"}"},
        {"live session", live,
         R"({"state":"recording","signed_in":true,"settings":)" + kDefaultSettings +
             R"(,"offer":null,"session":{"meeting_id":"0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11",)"
             R"("platform":"zoom","label":"Zoom","started_at":1,"elapsed_secs":0,)"
             R"("mode":"realtime","pending":0,"sent":0,"phase":"recording","mic_only":false},)"
             R"("last":null,"warning":null,"error":null,)"
             R"("levels":{"me":0.35,"them":1.0,"me_speaking":false,"them_speaking":true},)"
             R"("explainer_seen":false,"platform":"linux","detection":true,"interrupted_note":null})"},
    };
    // The case name is streamed into each failure so that a mismatch says which state produced it.
    for (const auto& c : cases) EXPECT_EQ(meeting_state_json(c.state), c.json) << c.name;
}

// level_json writes the shortest text that reads back as the same float, adds ".0" to whole
// numbers, uses exponent form for small values such as 1e-5, and writes null for NaN and both
// infinities.
TEST(MeetingStateJson, LevelsAreTheShortestTextOfTheFloat) {
    struct Case {
        float level;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0.35f, "0.35"},
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {0.1f, "0.1"},
        {0.999999f, "0.999999"},
        {1e-5f, "1e-05"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(level_json(c.level), c.text) << c.level;
        if (c.text != "null") {
            // The round trip proves the text is exact: std::stof("0.999999") must give back the
            // very float 0.999999f, not a neighbour.
            EXPECT_EQ(std::stof(c.text), c.level) << c.text;
        }
    }
}

// The state word comes from the first rule that holds, checked in this order: signed out gives
// unavailable, then a session gives recording, a waiting explainer request gives explainer, an
// offer gives offer, and otherwise idle.
TEST(MeetingSnapshot, StateWordFirstRuleThatHolds) {
    struct Case {
        std::string name;
        bool signed_in;
        bool session;
        bool explainer;
        bool offer;
        std::string word;
    };
    const std::vector<Case> cases = {
        {"signed out, even while a session finishes", false, true, true, true, "unavailable"},
        {"session wins over the rest", true, true, true, true, "recording"},
        {"waiting explainer", true, false, true, true, "explainer"},
        {"offer", true, false, false, true, "offer"},
        {"nothing", true, false, false, false, "idle"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh environment, so a session or offer set by one case cannot leak
        // into the next.
        MeetingsEnv env;
        if (c.signed_in) env.sign_in();
        {
            // The guard lives only in this block, so the data is unlocked again before
            // meeting_snapshot reads it.
            auto d = env.m->data.lock();
            if (c.session) d->session = MeetingSession{};
            if (c.explainer) d->explainer_request = StartRequest{};
            if (c.offer) d->offer = CallApp{"zoom", "zoom", "Zoom"};
        }
        const auto s = meeting_snapshot(*env.m);
        EXPECT_EQ(s.state, c.word) << c.name;
        EXPECT_EQ(s.signed_in, c.signed_in) << c.name;
        // The session object stays until the session clears itself, also when signed out.
        EXPECT_EQ(s.session.has_value(), c.session) << c.name;
    }
}

// The warning the pages see: the meeting's own warning and each live stream's news, one piece a
// line. A piece alone reads as it always has; beside another, each names its stream first.
TEST(MeetingSnapshot, TheWarningSaysEachStreamsOwnNews) {
    using Kind = LiveNews::Kind;
    const LiveNews dropped{Kind::dropped, "", false};
    // kept and lost differ only in the last flag, which picks the wording: kept reads "stopped;
    // audio kept:", lost reads "stopped:".
    const LiveNews kept{Kind::stopped, "Soniox error 400: bad", true};
    const LiveNews lost{Kind::stopped, "Soniox error 400: bad", false};
    const std::string device = "The microphone stopped; reconnecting…";
    struct Case {
        std::optional<std::string> warning;
        LiveNewsByStream live;
        std::optional<std::string> shown;
    };
    // A stream alone names itself only for a drop ("of the microphone"); a stop alone does not.
    // Two pieces each get a "Microphone: " or "System audio: " prefix with the rest in lower case,
    // and the device warning comes first.
    const std::vector<Case> cases = {
        {std::nullopt, {}, std::nullopt},
        {device, {}, device},
        {std::nullopt,
         {dropped, std::nullopt},
         "The live transcript of the microphone dropped; keeping the audio…"},
        {std::nullopt,
         {std::nullopt, dropped},
         "The live transcript of the system audio dropped; keeping the audio…"},
        {std::nullopt,
         {kept, std::nullopt},
         "Live transcript stopped; audio kept: Soniox error 400: bad"},
        {std::nullopt, {std::nullopt, lost}, "Live transcript stopped: Soniox error 400: bad"},
        {std::nullopt,
         {dropped, dropped},
         "Microphone: live transcript dropped; keeping the audio…\n"
         "System audio: live transcript dropped; keeping the audio…"},
        {std::nullopt,
         {kept, dropped},
         "Microphone: live transcript stopped; audio kept: Soniox error 400: bad\n"
         "System audio: live transcript dropped; keeping the audio…"},
        {std::nullopt,
         {dropped, lost},
         "Microphone: live transcript dropped; keeping the audio…\n"
         "System audio: live transcript stopped: Soniox error 400: bad"},
        {device,
         {std::nullopt, dropped},
         device + "\nSystem audio: live transcript dropped; keeping the audio…"},
    };
    // One environment serves every case; each case overwrites both the warning and the live news,
    // so nothing carries over.
    MeetingsEnv env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.value_or("none"));
        {
            auto d = env.m->data.lock();
            d->warning = c.warning;
            d->live_news = c.live;
        }
        const MeetingState state = meeting_snapshot(*env.m);
        EXPECT_EQ(state.warning, c.shown);
    }
}

// A session made by hand has no meeting id, platform or label, and the snapshot shows it as null,
// "other" and "", in phase "starting" with mode "chunks".
TEST(MeetingSnapshot, SessionByHandAndTheSharedCounters) {
    MeetingsEnv env;
    env.sign_in_for_meetings();
    MeetingSession s;
    s.started_at = 1750000000123;
    s.started = ProgramClock::now();
    // pending and sent are shared counters that are reached through a pointer, and the snapshot
    // reads their values at the time it is taken: 3 and 9 here.
    s.pending->store(3);
    s.sent->store(9);
    env.m->data.lock()->session = s;
    const auto snap = meeting_snapshot(*env.m);
    ASSERT_TRUE(snap.session);
    EXPECT_EQ(snap.session->platform, "other");
    EXPECT_EQ(snap.session->label, "");
    EXPECT_FALSE(snap.session->meeting_id.has_value());
    EXPECT_EQ(snap.session->pending, 3u);
    EXPECT_EQ(snap.session->sent, 9u);
    EXPECT_EQ(snap.session->phase, "starting");
    EXPECT_EQ(snap.session->mode, "chunks");
    EXPECT_TRUE(snap.explainer_seen);
    EXPECT_EQ(snap.platform, "linux");
    // The offered app's key never reaches the pages.
    env.m->data.lock()->offer = CallApp{"us.zoom.secret-key", "zoom", "Zoom"};
    EXPECT_EQ(meeting_state_json(meeting_snapshot(*env.m)).find("secret-key"), std::string::npos);
}

// A shell whose event delivery fails.
class FailingEmitShell final : public RecordingShell {
  public:
    // Throwing from every emit shows that emit_meeting_changed still refreshes the tray when the
    // event cannot be delivered.
    void emit(std::string, std::string, std::string) override {
        throw std::runtime_error("no window to send to");
    }
};

TEST(EmitMeetingChanged, TrayFollowsAfterTheEventEvenWhenTheEmitFails) {
    MeetingsEnv env;
    env.sign_in();
    // The event carries the JSON of a fresh snapshot, and the tray refresh comes after it; exactly
    // these two calls are recorded.
    emit_meeting_changed(*env.m);
    const auto calls = env.shell.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event, "meeting-changed");
    EXPECT_EQ(calls[0].payload, meeting_state_json(meeting_snapshot(*env.m)));
    EXPECT_EQ(calls[1].op, "refresh_tray");

    FailingEmitShell failing;
    // failing is declared after env and is destroyed first, so the shell pointer is set back
    // before the test ends and no teardown reaches a destroyed shell.
    env.core->shell = &failing;
    emit_meeting_changed(*env.m);
    EXPECT_EQ(failing.calls("refresh_tray").size(), 1u);
    env.core->shell = &env.shell;
}

TEST(StopTakingNotes, KeepsOnePermitForASessionNotYetWaiting) {
    MeetingsEnv env;
    env.sign_in();
    // Without a session nothing changes and nothing is published.
    stop_taking_notes(*env.m);
    EXPECT_FALSE(is_taking_notes(*env.m));
    EXPECT_TRUE(env.shell.calls().empty());

    MeetingSession s;
    // The stop notifier is copied out before the session is moved in, so the test can still wait
    // on it afterwards.
    auto stop = s.stop;
    env.m->data.lock()->session = std::move(s);
    EXPECT_TRUE(is_taking_notes(*env.m));
    EXPECT_TRUE(env.core->notes->active());
    // The stop is signalled before anyone waits; the notifier must keep that permit, or the wait
    // below would never end.
    stop_taking_notes(*env.m);
    // The session begins waiting only now, and still sees the stop.
    env.run([](std::shared_ptr<Notify> n) -> boost::asio::awaitable<void> {
        co_await n->wait();
    }(stop));
    // Stopping signals the session only; nothing is published until the session itself reacts.
    EXPECT_TRUE(env.shell.calls().empty());
}

TEST(SignOut, StopsTheSessionAndForgetsOfferOrganisationAndSettings) {
    MeetingsEnv env;
    env.sign_in();
    MeetingSession s;
    auto stop = s.stop;
    {
        auto d = env.m->data.lock();
        d->session = std::move(s);
        d->offer = CallApp{"zoom", "zoom", "Zoom"};
        d->org_id = Uuid::parse(fake::FakeService::kOrgId);
        d->settings.auto_offer = false;
        d->interrupted_note = "kept";
    }
    // Signing out must signal the session's stop, which the wait below proves, and must clear the
    // offer and the organisation and reset the settings, while the interrupted note stays.
    env.core->notes->sign_out();
    env.run([](std::shared_ptr<Notify> n) -> boost::asio::awaitable<void> {
        co_await n->wait();
    }(stop));
    auto d = env.m->data.lock();
    EXPECT_FALSE(d->offer);
    EXPECT_FALSE(d->org_id);
    EXPECT_EQ(d->settings, default_meeting_settings());
    EXPECT_EQ(d->interrupted_note, "kept");
}

TEST(MeetingCommands, DismissNoteAndOfferAnswers) {
    MeetingsEnv env;
    env.sign_in_for_meetings();
    env.m->data.lock()->interrupted_note = "The notes for the call that was interrupted at 09:05…";
    // Dismissing returns the new state without the note and publishes an event whose
    // interrupted_note is null.
    EXPECT_FALSE(env.m->meeting_dismiss_note().interrupted_note.has_value());
    EXPECT_TRUE(env.last_meeting_event()["interrupted_note"].is_null());

    // Declining keeps the app's key so the watcher does not offer it again.
    env.m->data.lock()->offer = CallApp{"zoom", "zoom", "Zoom"};
    // Declining records the offer's key in dismissed, returns to idle, closes the meeting-offer
    // window and starts nothing.
    env.m->meeting_offer_answer(false);
    EXPECT_TRUE(env.m->data.lock()->dismissed.contains("zoom"));
    EXPECT_EQ(env.m->meeting_state().state, "idle");
    EXPECT_EQ(env.shell.calls("destroy_window").back().label, "meeting-offer");
    EXPECT_TRUE(env.runner->starts().empty());

    // Accepting starts notes for that app.
    env.m->data.lock()->offer = CallApp{"firefox", "meet", "a browser call"};
    // Accepting starts notes under the app's key, takes the session label from the offer, and does
    // not add the key to dismissed.
    env.m->meeting_offer_answer(true);
    ASSERT_EQ(env.runner->starts().size(), 1u);
    EXPECT_EQ(env.runner->starts()[0]->key, "firefox");
    EXPECT_EQ(env.m->meeting_state().session->label, "a browser call");
    EXPECT_FALSE(env.m->data.lock()->dismissed.contains("firefox"));

    // An answer without an offer changes nothing but is published.
    env.m->meeting_offer_answer(true);
    EXPECT_EQ(env.runner->starts().size(), 1u);
}

}  // namespace
}  // namespace brisko::test
