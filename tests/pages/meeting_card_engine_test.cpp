// The settings page's meeting notes card as shipped, in the real engine, with a scripted command
// answerer: the pill and buttons of each state and what they send, the one-second clock that
// rewrites only its own text, the language select's null for automatic detection, and no redraw
// under a focused select. Screenshots land in the build folder for a reviewer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "page_harness.h"
#include "sample_answers.h"

namespace brisko::page_test {
namespace {

using nlohmann::json;

const std::string kShots = BRISKO_SCREENSHOT_DIR;

// Ada signed in with the shell tool off and Brisko starting at login.
json app_state() {
    json state = signed_in_state();
    state["allow_shell"] = false;
    state["autostart"] = true;
    return state;
}

// The card's meeting state in `state`, for a person in India who has seen the explainer.
json meeting(const std::string& state = "idle") {
    json m = meeting_state();
    m["state"] = state;
    m["settings"]["consent"] = consent("recommended", "", "IN", "India");
    m["explainer_seen"] = true;
    return m;
}

json session(const std::string& phase, long long started_at, const std::string& label = "Zoom") {
    json s = recording(started_at, 0, false, label);
    s["platform"] = "zoom";
    s["phase"] = phase;
    return s;
}

json with_session(const std::string& phase, long long started_at, const std::string& label) {
    json m = meeting("recording");
    m["session"] = session(phase, started_at, label);
    return m;
}

class MeetingCard : public testing::Test {
  protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "no display: run under scripts/with-xvfb";
        std::filesystem::create_directories(kShots);
        pages_ = std::make_unique<PageHarness>();
    }
    void TearDown() override { pages_.reset(); }

    WebKitWebView* settings(const json& first) {
        pages_->script("app_state", Scripted{app_state().dump()});
        pages_->script("meeting_state", Scripted{first.dump()});
        WebKitWebView* v = pages_->open("settings", "index.html", 560, 900,
                                        "document.querySelector('#app .card.meet') !== null");
        // Every program event, seen after the page's own listener has had it (listeners run in
        // the order they were added): the test's way to know the page handled an event.
        pages_->eval(v,
                     "window.seen = 0; document.addEventListener('brisko-bridge-event', "
                     "() => { window.seen += 1; }); return true;");
        return v;
    }
    // Sends `state` as meeting-changed and waits until the page has handled it.
    void change(WebKitWebView* v, const json& state) {
        const int before = pages_->eval(v, "return window.seen;").get<int>();
        pages_->frame().emit("meeting-changed", state.dump());
        ASSERT_TRUE(pages_->wait_for(v, "window.seen > " + std::to_string(before)));
    }
    // The page's clock from now on reads `ms`, until set again; its timers still run in real
    // time, so a tick shows what the clock says, however slow the machine.
    void set_page_clock(WebKitWebView* v, long long ms) {
        pages_->eval(v, "window.fakeNow = " + std::to_string(ms) +
                            "; Date.now = () => window.fakeNow; return true;");
    }
    json eval(WebKitWebView* v, const std::string& body) { return pages_->eval(v, body); }
    std::string text(WebKitWebView* v, const std::string& selector) {
        return pages_->text(v, selector).get<std::string>();
    }
    void shoot(WebKitWebView* v, const std::string& name) {
        pages_->shoot(v, kShots, name,
                      "document.getAnimations().every((a) => a.playState === 'finished' || "
                      "a.effect?.getTiming().iterations === Infinity)");
    }

    std::unique_ptr<PageHarness> pages_;
};

TEST_F(MeetingCard, ThePillAndTheButtonsFollowEachState) {
    struct Case {
        const char* name;
        json state;
        std::string pill;
        std::string pill_class;
        // "start", "start disabled" or "stop"
        std::string action;
        std::string offer_switch;
    };
    const long long started = now_ms();
    json offer = meeting("offer");
    offer["detection"] = false;
    json off = meeting();
    off["settings"]["auto_offer"] = false;
    json blind = meeting();
    blind["detection"] = false;
    json signed_out = meeting();
    signed_out["signed_in"] = false;
    const std::vector<Case> cases{
        {"call detected", offer, "Call detected", "pill live", "start", "false disabled"},
        {"ready", meeting(), "Ready for your next call", "pill live", "start", "true"},
        {"offers off", off, "Off until you start it", "pill", "start", "false"},
        {"no spotting", blind, "Off until you start it", "pill", "start", "false disabled"},
        {"not signed in", signed_out, "Ready for your next call", "pill live", "start disabled",
         "true"},
        {"starting", with_session("starting", started, "Zoom"), "Starting\u2026 · Zoom · 1:02:05",
         "pill rec", "stop", "true"},
        {"recording without a label", with_session("recording", started, ""),
         "Taking notes · 1:02:05", "pill rec", "stop", "true"},
        // Nothing is left to stop once notes finish; new notes may start and take over.
        {"finishing", with_session("finishing", started, "Zoom"), "Finishing up · Zoom · 1:02:05",
         "pill rec", "start", "true"},
    };
    WebKitWebView* v = settings(meeting());
    const long long kNow = now_ms();
    set_page_clock(v, kNow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json state = c.state;
        if (!state["session"].is_null()) state["session"]["started_at"] = kNow - 3725 * 1000;
        change(v, state);
        EXPECT_EQ(text(v, ".meet .pill"), c.pill);
        EXPECT_EQ(eval(v, "return document.querySelector('.meet .pill').className;"), c.pill_class);
        EXPECT_EQ(eval(v,
                       "const start = document.querySelector('#meet-start');"
                       "if (start) return start.disabled ? 'start disabled' : 'start';"
                       "return document.querySelector('#meet-stop') ? 'stop' : 'none';"),
                  c.action);
        EXPECT_EQ(eval(v,
                       "const s = document.querySelector('#meet-auto');"
                       "return s.getAttribute('aria-checked') + (s.disabled ? ' disabled' : '');"),
                  c.offer_switch);
        EXPECT_EQ(text(v, "#meet-open"), "Open meetings in Brisko ");
    }
}

TEST_F(MeetingCard, ItsButtonsSendTheirCommands) {
    json last = meeting();
    last["last"] = {{"id", "m-41"}, {"label", ""}, {"ended_at", now_ms() - 2 * 3600 * 1000}};
    last["interrupted_note"] = "The notes of the call at 14:05 couldn't be recovered.";
    json started = with_session("starting", now_ms(), "Zoom");
    pages_->script("meeting_start", Scripted{started.dump()});
    pages_->script("meeting_stop", Scripted{"null"});
    pages_->script("meeting_open", Scripted{"null"});
    json dismissed = last;
    dismissed["interrupted_note"] = nullptr;
    pages_->script("meeting_dismiss_note", Scripted{dismissed.dump()});
    pages_->script("meeting_set_auto_offer",
                   Scripted{std::unexpected(std::string("the sign-in expired"))});
    WebKitWebView* v = settings(last);
    EXPECT_EQ(text(v, ".last-line .grow"), "Last notes · 2h ago");

    ASSERT_TRUE(pages_->click(v, "#meet-last"));
    ASSERT_TRUE(pages_->click(v, "#meet-open"));
    ASSERT_TRUE(pages_->wait_until_calls("meeting_open", 2));
    EXPECT_EQ(pages_->calls("meeting_open")[0].args, json({{"id", "m-41"}}));
    EXPECT_EQ(pages_->calls("meeting_open")[1].args, json::object());

    ASSERT_TRUE(pages_->click(v, "#meet-note-ok"));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#meet-note-ok') === null"));

    // A failed change shows its text until the next MeetingState replaces the copy.
    ASSERT_TRUE(pages_->click(v, "#meet-auto"));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('.meet .banner') !== null"));
    EXPECT_EQ(pages_->calls("meeting_set_auto_offer")[0].args, json({{"on", false}}));
    EXPECT_EQ(text(v, ".meet .banner"), "the sign-in expired");

    ASSERT_TRUE(pages_->click(v, "#meet-start"));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#meet-stop') !== null"));
    EXPECT_EQ(pages_->calls("meeting_start")[0].args, json::object());
    EXPECT_EQ(eval(v, "return document.querySelector('.meet .banner') === null;"), true);
    ASSERT_TRUE(pages_->click(v, "#meet-stop"));
    ASSERT_TRUE(pages_->wait_until_calls("meeting_stop", 1));
    EXPECT_EQ(pages_->calls("meeting_stop")[0].args, json::object());
    // None of these is held back by the page's busy rule, and none went to another command.
    EXPECT_EQ(pages_->calls("meeting_dismiss_note").size(), 1u);
}

TEST_F(MeetingCard, TheClockMovesEachSecondWithoutRebuildingThePage) {
    WebKitWebView* v = settings(with_session("recording", now_ms(), "Zoom"));
    const long long now = now_ms();
    set_page_clock(v, now);
    change(v, with_session("recording", now - 3725 * 1000, "Zoom"));
    EXPECT_EQ(text(v, "#meet-time"), "1:02:05");
    eval(v,
         "window.clock = document.querySelector('#meet-time');"
         "window.card = document.querySelector('.meet'); return true;");
    set_page_clock(v, now + 1000);
    ASSERT_TRUE(
        pages_->wait_for(v, "window.clock.textContent === '1:02:06'", std::chrono::seconds(5)));
    EXPECT_EQ(eval(v,
                   "return window.clock === document.querySelector('#meet-time') && "
                   "window.card === document.querySelector('.meet') && window.clock.isConnected;"),
              true);
    EXPECT_EQ(text(v, ".meet .pill"), "Taking notes · Zoom · 1:02:06");
}

TEST_F(MeetingCard, ASnapshotThatChangesNothingShownLeavesThePageAsItStands) {
    json state = with_session("recording", now_ms() - 65 * 1000, "Zoom");
    WebKitWebView* v = settings(state);
    // Each view the page builds to compare with the one shown is parsed in a template.
    eval(v,
         "window.parsed = 0; const make = document.createElement.bind(document);"
         "document.createElement = (tag, ...rest) => {"
         "  if (tag === 'template') window.parsed += 1; return make(tag, ...rest); };"
         "return true;");
    // Passages sent and waiting, and the seconds the session has run: none shows on the card.
    for (int sent = 5; sent < 9; ++sent) {
        state["session"]["sent"] = sent;
        state["session"]["pending"] = sent % 2;
        state["session"]["elapsed_secs"] = sent;
        change(v, state);
    }
    EXPECT_EQ(eval(v, "return window.parsed;"), 0) << "an unchanged view was built and compared";
    // What the card shows is drawn as before.
    state["session"]["label"] = "Team sync";
    change(v, state);
    EXPECT_EQ(eval(v, "return window.parsed;"), 1);
    EXPECT_EQ(
        eval(v, "return document.querySelector('.meet .pill').textContent.includes('Team sync');"),
        true);
}

TEST_F(MeetingCard, TheLanguageSelectSendsNullForAutomaticDetection) {
    pages_->script("meeting_set_language", [](const json& args) {
        json m = meeting();
        m["settings"]["language"] = args.at("language");
        return Scripted{m.dump()};
    });
    WebKitWebView* v = settings(meeting());
    EXPECT_EQ(eval(v, "return document.querySelector('#meet-lang').value;"), "");
    EXPECT_EQ(text(v, "#meet-lang option:checked"), "Detect automatically");

    const std::string pick =
        "const s = document.querySelector('#meet-lang'); s.value = VALUE;"
        "s.dispatchEvent(new Event('change', { bubbles: true })); return true;";
    auto choose = [&](const std::string& code) {
        std::string script = pick;
        script.replace(script.find("VALUE"), 5, js_string(code));
        eval(v, script);
    };
    choose("ta");
    ASSERT_TRUE(pages_->wait_until_calls("meeting_set_language", 1));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#meet-lang').value === 'ta'"));
    EXPECT_EQ(text(v, "#meet-lang option:checked"), "Tamil");
    choose("");
    ASSERT_TRUE(pages_->wait_until_calls("meeting_set_language", 2));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#meet-lang').value === ''"));
    const auto calls = pages_->calls("meeting_set_language");
    EXPECT_EQ(calls[0].args, json({{"language", "ta"}}));
    EXPECT_EQ(calls[1].args, json({{"language", nullptr}}));
    EXPECT_EQ(calls[1].label, "settings");
}

TEST_F(MeetingCard, NoRedrawWhileTheLanguageSelectHasTheFocus) {
    WebKitWebView* v = settings(meeting());
    pages_->focus(v);
    ASSERT_EQ(eval(v,
                   "document.querySelector('#meet-lang').focus();"
                   "window.select = document.querySelector('#meet-lang');"
                   "return document.activeElement.id;"),
              "meet-lang");
    json off = meeting();
    off["settings"]["auto_offer"] = false;
    change(v, off);
    // Handled, but not drawn: the select is the same element and keeps the focus.
    EXPECT_EQ(text(v, ".meet .pill"), "Ready for your next call");
    EXPECT_EQ(eval(v,
                   "return window.select === document.querySelector('#meet-lang') && "
                   "document.activeElement === window.select;"),
              true);

    // Once the focus has gone, the next redraw shows the kept snapshot.
    eval(v, "document.activeElement.blur(); return true;");
    pages_->frame().emit("state-changed", app_state().dump());
    ASSERT_TRUE(pages_->wait_for(
        v, "document.querySelector('.meet .pill').textContent === 'Off until you start it'"));
    // A meeting-changed without the focus on the select redraws at once.
    change(v, meeting("offer"));
    EXPECT_EQ(text(v, ".meet .pill"), "Call detected");
}

TEST_F(MeetingCard, ScreenshotsOfTheCardInTheSettingsPage) {
    json recording = with_session("recording", now_ms() - 754 * 1000, "Zoom");
    recording["settings"]["language"] = "hi";
    recording["settings"]["consent"] = {
        {"country", "DE"},
        {"country_name", "Germany"},
        {"rule", "required"},
        {"reminder", "Everyone on the call must agree before you take notes."},
        {"notice", "Heads up: I'm using Brisko to take notes on this call."},
        {"why", "In Germany, transcribing a conversation needs everyone's agreement."}};
    recording["warning"] = "Only your microphone is heard: the call's sound isn't reaching Brisko.";
    recording["last"] = {{"id", "m-41"}, {"label", "Team sync"}, {"ended_at", now_ms() - 3600000}};
    WebKitWebView* v = settings(recording);
    EXPECT_EQ(text(v, ".meet .warnline"),
              "Required in Germany: the offer asks \u201cEveryone agreed?\u201d first.");
    shoot(v, "settings-meeting-recording");

    json idle = meeting();
    idle["interrupted_note"] =
        "The notes for the call that was interrupted at 14:05 couldn't be recovered.";
    idle["last"] = {{"id", "m-41"}, {"label", "Zoom"}, {"ended_at", now_ms() - 3600000}};
    change(v, idle);
    shoot(v, "settings-meeting-idle");
}

// Notes started from the tray that fail raise the settings window wherever it was scrolled: the
// card's error comes into view. An error the person has already been shown doesn't pull the page
// back up when a later snapshot still carries it.
TEST_F(MeetingCard, ANewErrorIsBroughtIntoViewWhereverThePageWasScrolled) {
    json state = app_state();
    for (int i = 0; i < 30; ++i) {
        state["folders"].push_back({{"path", "/home/ada/f" + std::to_string(i)},
                                    {"display", "~/f" + std::to_string(i)},
                                    {"name", "f" + std::to_string(i)},
                                    {"missing", false}});
    }
    pages_->script("app_state", Scripted{state.dump()});
    pages_->script("meeting_state", Scripted{meeting().dump()});
    WebKitWebView* v = pages_->open("settings", "index.html", 560, 600,
                                    "document.querySelector('#app .card.meet') !== null");
    eval(v,
         "window.seen = 0; document.addEventListener('brisko-bridge-event', "
         "() => { window.seen += 1; }); return true;");
    // The person scrolls to the folders at the end of the page.
    const std::string to_end =
        "const s = document.querySelector('.scroll'); s.scrollTop = s.scrollHeight; "
        "return s.scrollTop;";
    const int end = eval(v, to_end).get<int>();
    ASSERT_GT(end, 600);
    const std::string in_view =
        "const b = document.querySelector('.card.meet .banner'); if (!b) return 'no banner'; "
        "const r = b.getBoundingClientRect(), s = document.querySelector('.scroll')"
        ".getBoundingClientRect(); return r.top >= s.top && r.bottom <= s.bottom;";

    json failed = meeting();
    failed["error"] = "Couldn't start notes: the service didn't answer";
    change(v, failed);
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('.card.meet .banner') !== null"));
    EXPECT_EQ(text(v, ".card.meet .banner"), "Couldn't start notes: the service didn't answer");
    EXPECT_EQ(eval(v, in_view), true);
    shoot(v, "settings-meeting-error-in-view");

    // Scrolled away again, a snapshot with the same error and another change stays where it is.
    const int later_end = eval(v, to_end).get<int>();
    ASSERT_GT(later_end, 600);
    json again = failed;
    again["settings"]["auto_offer"] = !failed["settings"].value("auto_offer", false);
    change(v, again);
    EXPECT_EQ(eval(v, "return document.querySelector('.scroll').scrollTop;").get<int>(), later_end);

    // A second failure with another text comes into view again.
    again["error"] = "Couldn't start notes: the sign-in expired";
    change(v, again);
    ASSERT_TRUE(pages_->wait_for(
        v, "document.querySelector('.card.meet .banner')?.textContent.includes('expired')"));
    EXPECT_EQ(eval(v, in_view), true);
}

}  // namespace
}  // namespace brisko::page_test
