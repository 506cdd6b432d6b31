// The meeting pages as shipped, in the real engine, with a scripted command answerer: the HUD's
// status line, clock and Stop; the explainer's platforms and keys; the offer's one answer and its
// window fitted to the card. Screenshots land in the build folder for a reviewer.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "page_harness.h"
#include "sample_answers.h"

namespace brisko::page_test {
namespace {

using nlohmann::json;

const std::string kShots = BRISKO_SCREENSHOT_DIR;

// The meeting state these pages are opened with: an offer's state until a session runs, with call
// detection not yet working.
json meeting_state(json session, json offer = nullptr, const std::string& platform = "linux") {
    const bool recording = !session.is_null();
    json state = page_test::meeting_state(std::move(session), std::move(offer), platform);
    if (!recording) state["state"] = "offer";
    state["detection"] = false;
    return state;
}

class MeetingPages : public testing::Test {
  protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "no display: run under scripts/with-xvfb";
        std::filesystem::create_directories(kShots);
        pages_ = std::make_unique<PageHarness>();
    }
    void TearDown() override { pages_.reset(); }

    WebKitWebView* hud(const json& state) {
        pages_->script("meeting_state", Scripted{state.dump()});
        pages_->script("meeting_stop", Scripted{"null", true});
        return pages_->open("meeting-hud", "hud.html", 360, 64,
                            "document.querySelector('#app .hud') !== null");
    }
    WebKitWebView* explainer(const std::string& platform) {
        pages_->script("meeting_state", Scripted{meeting_state(nullptr, nullptr, platform).dump()});
        pages_->script("meeting_explainer_answer", Scripted{"null"});
        return pages_->open("meeting-explainer", "explainer.html", 560, 740,
                            "document.querySelector('#app .explainer') !== null");
    }
    WebKitWebView* offer(const json& state) {
        pages_->script("meeting_state", Scripted{state.dump()});
        pages_->script("meeting_offer_answer", Scripted{"null"});
        return pages_->open("meeting-offer", "offer.html", 392, 300,
                            "document.querySelector('#app .offer') !== null");
    }
    // Waits until the page's fonts are in and it has drawn twice since, and gives its width: text
    // measured before is set in a stand-in font, which wraps and runs where the page's doesn't.
    json settle(WebKitWebView* v) {
        return pages_->eval(v, R"JS(
            document.body.offsetWidth;
            await document.fonts.ready;
            for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
            return innerWidth;)JS");
    }
    std::string text(WebKitWebView* v, const std::string& selector) {
        return pages_->text(v, selector).get<std::string>();
    }
    void shoot(WebKitWebView* v, const std::string& name) {
        // The floating cards drop in when drawn; a picture taken before shows nothing.
        pages_->shoot(v, kShots, name,
                      "[...document.querySelectorAll('.hud, .float-card')].every("
                      "(el) => el.getAnimations().every((a) => a.playState === 'finished'))");
    }

    std::unique_ptr<PageHarness> pages_;
};

TEST_F(MeetingPages, TheHudLineShowsTheCallTheSpeakersAndTheWaitingCount) {
    struct Case {
        const char* name;
        json session;
        std::string line;
    };
    const long long now = now_ms();
    json starting = recording(now, 0, false);
    starting["phase"] = "starting";
    const std::vector<Case> cases{
        {"one passage waiting shows nothing", recording(now, 1, false), "ZoomMeThem"},
        {"three passages waiting", recording(now, 3, false), "ZoomMeThem3 waiting to upload"},
        {"mic only in place of Them", recording(now, 0, true, ""), "Memic only"},
        {"starting", starting, ""},
        {"no session yet", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = hud(meeting_state(c.session));
        ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2') !== null"));
        EXPECT_EQ(text(v, "#l2"), c.line.empty() ? "Starting\u2026" : c.line);
        EXPECT_EQ(text(v, ".line1"), "Taking notes");
    }
}

TEST_F(MeetingPages, TheHudClockCountsFromTheRecordingStartAndStopShowsFinishingAtOnce) {
    WebKitWebView* v = hud(meeting_state(recording(now_ms(), 3, false)));
    // The page's clock stands still from here, so the check holds however slow the machine.
    const long long now = now_ms();
    pages_->eval(v, "window.fakeNow = " + std::to_string(now) +
                        "; Date.now = () => window.fakeNow; return true;");
    pages_->frame().emit("meeting-changed",
                         meeting_state(recording(now - 3725 * 1000 - 500, 3, false)).dump());
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#time').textContent === '1:02:05'"));
    // A level event moves the speaker dot without rebuilding the pill.
    pages_->eval(v, "window.pill = document.querySelector('.hud'); return true;");
    pages_->frame().emit("meeting-levels",
                         R"({"me":0.5,"them":0,"me_speaking":true,"them_speaking":false})");
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2 .who.on')?.textContent === 'Me'"));
    ASSERT_TRUE(
        pages_->wait_for(v, "document.querySelector('#bars').classList.contains('speaking')"));
    EXPECT_EQ(pages_->eval(v, "return window.pill === document.querySelector('.hud');"), true);
    // Moving bars never finish their transitions: the picture is taken with everyone silent.
    pages_->frame().emit("meeting-levels",
                         R"({"me":0,"them":0,"me_speaking":false,"them_speaking":false})");
    ASSERT_TRUE(
        pages_->wait_for(v, "!document.querySelector('#bars').classList.contains('speaking')"));
    // The longer clock takes room from the line: the window widens a little more, and the label,
    // the speakers and the count all show whole again.
    ASSERT_TRUE(pages_->wait_for(v,
                                 "[...document.querySelectorAll('#l2 > *')].every((el) => "
                                 "el.scrollWidth <= el.clientWidth)"));
    shoot(v, "hud-recording");

    ASSERT_TRUE(pages_->click(v, "#stop"));
    ASSERT_TRUE(pages_->wait_until_calls("meeting_stop", 1));
    // The reply is still held: what shows is the page's own finishing state.
    EXPECT_EQ(text(v, ".line1"), "Finishing up");
    EXPECT_EQ(text(v, "#l2"), "Sending the last words\u2026");
    EXPECT_EQ(pages_->eval(v,
                           "return [!!document.querySelector('.hud .spinner'), "
                           "!!document.querySelector('#stop'), "
                           "!!document.querySelector('#copy')];"),
              json({true, false, false}));
    shoot(v, "hud-finishing");
    EXPECT_EQ(pages_->release("meeting_stop"), 1);
    EXPECT_EQ(pages_->calls("meeting_stop").size(), 1u);
}

// The pill is 360 px wide: the label, both speakers and a waiting count don't fit on one line.
// The status line stays one row: the window widens while a count shows (and only then), so the
// speakers and the count show whole and inside the pill, and narrows again once it has gone. Only
// a long label gives way.
TEST_F(MeetingPages, TheHudStatusLineFitsTheNarrowPill) {
    struct Case {
        const char* name;
        json session;
        std::vector<std::string> items;
        bool label_whole;
        bool widened;
    };
    const long long now = now_ms();
    const std::vector<Case> cases{
        {"label, speakers and count",
         recording(now, 3, false),
         {"Zoom", "Me", "Them", "3 waiting to upload"},
         true,
         true},
        {"mic only and count",
         recording(now, 3, true, ""),
         {"Me", "mic only", "3 waiting to upload"},
         true,
         true},
        {"a long label and a long count",
         recording(now, 1234, false, "Microsoft Teams meeting"),
         {"Microsoft Teams meeting", "Me", "Them", "1234 waiting to upload"},
         false,
         true},
        {"a label that gives way to the speakers",
         recording(now, 0, false, "Google Meet"),
         {"Google Meet", "Me", "Them"},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = hud(meeting_state(c.session));
        ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2 .who') !== null"));
        if (c.widened) {
            ASSERT_TRUE(pages_->wait_for(v, "innerWidth > 360")) << "the window never widened";
        } else {
            EXPECT_EQ(settle(v), 360);
        }
        // Each item: its text, whether it shows whole, whether it lies inside the pill's text
        // column, which lies inside the pill, and its top (one row: the same for all).
        const json items = pages_->eval(v, R"JS(
            const pill = document.querySelector('.hud').getBoundingClientRect();
            const column = document.querySelector('.hud .text').getBoundingClientRect();
            const inColumn = column.top >= pill.top && column.bottom <= pill.bottom;
            return [...document.querySelectorAll('#l2 > *')].map((el) => {
              const r = el.getBoundingClientRect();
              const inside = inColumn && r.width > 0 && r.left >= column.left - 0.5 &&
                             r.right <= column.right + 0.5 && r.top >= pill.top &&
                             r.bottom <= pill.bottom;
              return [el.textContent, el.scrollWidth <= el.clientWidth, inside, Math.round(r.top)];
            });)JS");
        ASSERT_EQ(items.size(), c.items.size()) << items.dump();
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i][0], c.items[i]);
            EXPECT_EQ(items[i][2], true) << c.items[i] << " lies outside the pill";
            EXPECT_EQ(items[i][3], items[0][3]) << c.items[i] << " is on a row of its own";
            const bool label = i == 0 && c.session["label"] != "";
            if (!label || c.label_whole) {
                EXPECT_EQ(items[i][1], true) << c.items[i] << " is cut";
            }
        }
        if (std::string(c.name) == "label, speakers and count") shoot(v, "hud-waiting");
        if (c.widened) {
            // The count goes: the window is given back its own width.
            json gone = c.session;
            gone["pending"] = 1;
            pages_->frame().emit("meeting-changed", meeting_state(gone).dump());
            EXPECT_TRUE(pages_->wait_for(v, "innerWidth === 360")) << "the window stayed wide";
        }
    }
}

// A pill left alone while nobody speaks draws only what changes: the clock once a second, and
// no endless animation (its recording dot pulses a few times, then rests).
TEST_F(MeetingPages, TheHudDrawsOnlyTheClockWhileNobodySpeaks) {
    WebKitWebView* v = hud(meeting_state(recording(now_ms(), 3, false)));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#time') !== null"));
    EXPECT_EQ(pages_->eval(v,
                           "return document.getAnimations().filter((a) => "
                           "a.effect.getComputedTiming().iterations === Infinity).length;"),
              0);
    // Every write to the clock and the bars is counted until the clock has moved on twice.
    pages_->eval(v, R"JS(
        window.writes = { time: 0, bars: 0, ticks: 0 };
        const time = document.querySelector('#time');
        new MutationObserver((list) => {
          writes.time += list.length;
          writes.ticks += 1;
        }).observe(time, { childList: true, characterData: true, subtree: true });
        new MutationObserver((list) => { writes.bars += list.length; })
            .observe(document.querySelector('#bars'), { attributes: true, subtree: true });
        return true;)JS");
    ASSERT_TRUE(pages_->wait_for(v, "window.writes.ticks >= 2", std::chrono::seconds(10)));
    const json writes = pages_->eval(v, "return window.writes;");
    EXPECT_LE(writes["time"].get<int>(), 4) << writes.dump();
    EXPECT_EQ(writes["bars"], 0) << writes.dump();
}

// While nobody speaks the pill wakes about once a second, for its clock, and the levels the
// program keeps sending leave its line as it stands; once someone speaks its bars move at once.
// A passage delivered changes the meeting but nothing the pill shows: the pill stands as it is,
// so it doesn't drop in again and a click on Stop under way lands on the button it began on. A
// change it shows (a waiting count) still rebuilds it.
TEST_F(MeetingPages, TheHudStandsThroughChangesItDoesNotShow) {
    const long long started = now_ms();
    json state = meeting_state(recording(started, 1, false));
    WebKitWebView* v = hud(state);
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2 .who') !== null"));
    pages_->eval(v,
                 "window.seen = 0; document.addEventListener('brisko-bridge-event', "
                 "() => { window.seen += 1; }); window.pill = document.querySelector('.hud'); "
                 "return true;");
    for (int sent = 5; sent < 8; ++sent) {
        state["session"]["sent"] = sent;
        pages_->frame().emit("meeting-changed", state.dump());
        ASSERT_TRUE(pages_->wait_for(v, "window.seen >= " + std::to_string(sent - 4)));
    }
    EXPECT_EQ(pages_->eval(v, "return window.pill === document.querySelector('.hud');"), true);
    // Nor while someone speaks: the speakers' marks are the levels' own, not a change to show.
    pages_->frame().emit("meeting-levels",
                         R"({"me":0.8,"them":0,"me_speaking":true,"them_speaking":false})");
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2 .who.on') !== null"));
    state["session"]["sent"] = 8;
    pages_->frame().emit("meeting-changed", state.dump());
    ASSERT_TRUE(pages_->wait_for(v, "window.seen >= 5"));
    EXPECT_EQ(pages_->eval(v, "return window.pill === document.querySelector('.hud');"), true);
    EXPECT_EQ(pages_->eval(v, "return document.querySelector('#l2 .who.on')?.textContent;"), "Me");

    state["session"]["pending"] = 3;
    pages_->frame().emit("meeting-changed", state.dump());
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2 .count') !== null"));
    EXPECT_EQ(pages_->eval(v, "return window.pill === document.querySelector('.hud');"), false);
}

TEST_F(MeetingPages, TheHudRestsWhileNobodySpeaksAndItsBarsMoveOnceSomeoneDoes) {
    WebKitWebView* v = hud(meeting_state(recording(now_ms(), 3, false)));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#time') !== null"));
    // Every reading of the time is a wake of the page's timers; counted over 2.5 s at least.
    pages_->eval(v, R"JS(
        window.reads = 0;
        const realNow = Date.now.bind(Date);
        Date.now = () => { window.reads += 1; return realNow(); };
        window.since = performance.now();
        window.lineWrites = 0;
        new MutationObserver((list) => { window.lineWrites += list.length; })
            .observe(document.querySelector('#l2'), { childList: true, subtree: true });
        return true;)JS");
    ASSERT_TRUE(pages_->wait_for(v, "performance.now() - window.since >= 2500"));
    // Two readings a second at most (the clock's text and its next second), where a 120 ms round
    // would read eight; a slow machine only wakes the page less often.
    const json woke = pages_->eval(v, "return [window.reads, performance.now() - window.since];");
    EXPECT_LE(woke[0].get<double>(), 2 * woke[1].get<double>() / 1000 + 3)
        << "the page woke more often than its clock needs: " << woke.dump();

    // As speech starts the bars turn to full strength at once: a fade would draw the pill at every
    // frame of the screen while it lasts, at each start and end of speech.
    pages_->eval(v, R"JS(
        window.fades = -1;
        const bars = document.querySelector('#bars');
        new MutationObserver(() => {
          window.fades = bars.getAnimations({ subtree: true }).length;
        }).observe(bars, { attributes: true, attributeFilter: ['class'] });
        return true;)JS");
    const std::string silent = R"({"me":0.01,"them":0,"me_speaking":false,"them_speaking":false})";
    for (int i = 0; i < 5; ++i) pages_->frame().emit("meeting-levels", silent);
    pages_->frame().emit("meeting-levels",
                         R"({"me":1,"them":0,"me_speaking":true,"them_speaking":false})");
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2 .who.on') !== null"));
    // Neither the equal lines nor the speaker's new mark rebuilt the line: the mark is a class.
    EXPECT_EQ(pages_->eval(v, "return window.lineWrites;"), 0) << "the line was written anew";
    ASSERT_TRUE(pages_->wait_for(v, "window.fades >= 0"));
    EXPECT_EQ(pages_->eval(v, "return window.fades;"), 0) << "the bars fade in";
    // The bars leave their resting heights, and go on moving while the speech lasts.
    const std::string heights =
        "[...document.querySelectorAll('#bars > *')].map((b) => parseFloat(b.style.height)).join()";
    ASSERT_TRUE(pages_->wait_for(v, heights + " !== '4,5,4,5,4'"));
    pages_->eval(v, "window.seen = " + heights + "; return true;");
    EXPECT_TRUE(pages_->wait_for(v, heights + " !== window.seen")) << "the bars stood still";
    // They step at each round: nothing eases between rounds, which would draw the pill at every
    // frame of the screen for as long as anyone speaks. Looked at every 10 ms for a second.
    pages_->eval(v, R"JS(
        window.easing = 0;
        window.looks = 0;
        const look = setInterval(() => {
          window.looks += 1;
          if (document.getAnimations().some((a) => a instanceof CSSTransition &&
                                                    a.transitionProperty === 'height'))
            window.easing += 1;
          if (window.looks >= 100) clearInterval(look);
        }, 10);
        return true;)JS");
    ASSERT_TRUE(pages_->wait_for(v, "window.looks >= 100", std::chrono::seconds(10)));
    EXPECT_EQ(pages_->eval(v, "return window.easing;"), 0) << "the bars ease between rounds";

    pages_->frame().emit("meeting-levels", silent);
    EXPECT_TRUE(pages_->wait_for(v, heights + " === '4,5,4,5,4'"));
}

// Soft speech moves the bars by less than a device pixel from one round to the next: such a round
// writes nothing, since the engine would draw the same picture again. Louder speech moves them.
TEST_F(MeetingPages, TheHudWritesNoRoundItsBarsWouldDrawAlike) {
    WebKitWebView* v = hud(meeting_state(recording(now_ms(), 3, false)));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#bars') !== null"));
    ASSERT_EQ(pages_->eval(v, "return devicePixelRatio;"), 1);
    // 0.055 sets each bar between 5.1 and 6.9 px: drawn from 8 to 14 px in the 22 px box.
    pages_->frame().emit("meeting-levels",
                         R"({"me":0.055,"them":0,"me_speaking":true,"them_speaking":false})");
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#bars.speaking') !== null"));
    pages_->eval(v, R"JS(
        window.writes = 0;
        new MutationObserver((list) => { window.writes += list.length; })
            .observe(document.querySelector('#bars'), { attributes: true, subtree: true });
        window.since = performance.now();
        return true;)JS");
    // Eight rounds and more.
    ASSERT_TRUE(pages_->wait_for(v, "performance.now() - window.since >= 1100"));
    EXPECT_EQ(pages_->eval(v, "return window.writes;"), 0) << "a round drew the bars alike anew";

    pages_->frame().emit("meeting-levels",
                         R"({"me":0.8,"them":0,"me_speaking":true,"them_speaking":false})");
    EXPECT_TRUE(pages_->wait_for(v, "window.writes >= 10")) << "louder speech left the bars still";
}

// While a device is away the warning stands in for the status line: whole, inside the pill, in
// the attention colour; when the warning goes, the speakers come back.
TEST_F(MeetingPages, TheHudShowsAReconnectingWarningUntilItClears) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"hud-reconnecting", "The microphone stopped; reconnecting\u2026"},
        {"hud-reconnecting-system", "The system audio stopped; reconnecting\u2026"},
        {"hud-microphone-gone", "No microphone \u00b7 noting the other side"},
    };
    for (const auto& [shot, warning] : cases) {
        SCOPED_TRACE(warning);
        pages_ = std::make_unique<PageHarness>();
        json state = meeting_state(recording(now_ms(), 3, false));
        state["warning"] = warning;
        WebKitWebView* v = hud(state);
        ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2 .warn') !== null"));
        EXPECT_EQ(text(v, "#l2"), warning);
        settle(v);
        const json fits = pages_->eval(v, R"JS(
            const pill = document.querySelector('.hud').getBoundingClientRect();
            const el = document.querySelector('#l2 .warn');
            const r = el.getBoundingClientRect();
            return [r.top >= pill.top && r.bottom <= pill.bottom && r.left >= pill.left &&
                        r.right <= pill.right,
                    el.scrollHeight <= el.clientHeight + 0.5 && el.scrollWidth <= el.clientWidth,
                    getComputedStyle(el).color !== getComputedStyle(document.querySelector('.line1')).color,
                    el.title];)JS");
        EXPECT_EQ(fits, json({true, true, true, warning})) << fits.dump();
        // A level event (seen once the bars move) keeps the warning in place.
        pages_->frame().emit("meeting-levels",
                             R"({"me":0.5,"them":0,"me_speaking":true,"them_speaking":false})");
        ASSERT_TRUE(
            pages_->wait_for(v, "document.querySelector('#bars').classList.contains('speaking')"));
        EXPECT_EQ(text(v, "#l2"), warning);
        pages_->frame().emit("meeting-levels",
                             R"({"me":0,"them":0,"me_speaking":false,"them_speaking":false})");
        ASSERT_TRUE(
            pages_->wait_for(v, "!document.querySelector('#bars').classList.contains('speaking')"));
        shoot(v, shot);

        state["warning"] = nullptr;
        pages_->frame().emit("meeting-changed", state.dump());
        ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2 .warn') === null"));
        EXPECT_EQ(text(v, "#l2"), "ZoomMeThem3 waiting to upload");
    }
}

// A live transcript that stopped for good says first that its audio is kept: the failure's text
// after it may be cut at the warning's two lines, never the words that the audio is safe (a
// longer "audio kept as passages" was cut there).
TEST_F(MeetingPages, TheHudSaysAStoppedTranscriptKeepsTheAudio) {
    const std::string warning =
        "Live transcript stopped; audio kept: couldn't reach Soniox: the "
        "server refused the WebSocket upgrade (HTTP 401)";
    json state = meeting_state(recording(now_ms(), 0, false));
    state["warning"] = warning;
    WebKitWebView* v = hud(state);
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2 .warn') !== null"));
    settle(v);
    const json shown = pages_->eval(v, R"JS(
        const el = document.querySelector('#l2 .warn');
        const whole = el.textContent;
        // The words up to "kept" with the ellipsis of a cut line after them fit the two lines.
        el.textContent = whole.slice(0, whole.indexOf('kept') + 'kept'.length) + ':\u2026';
        const fits = el.scrollHeight <= el.clientHeight + 0.5 && el.scrollWidth <= el.clientWidth;
        el.textContent = whole;
        return [fits, el.title];)JS");
    EXPECT_EQ(shown, json({true, warning})) << shown.dump();
    shoot(v, "hud-live-transcript-stopped");
}

// Both streams have news: each gets a row that names its stream, the window widens until both rows
// show whole inside the pill, and narrows again once one piece is left.
TEST_F(MeetingPages, TheHudShowsEachStreamsNewsOnARowOfItsOwn) {
    const std::string me =
        "Microphone: live transcript stopped; audio kept: Soniox error 400: Invalid audio format.";
    const std::string them = "System audio: live transcript dropped; keeping the audio\u2026";
    json state = meeting_state(recording(now_ms(), 0, false));
    state["warning"] = me + "\n" + them;
    WebKitWebView* v = hud(state);
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2 .warn.rows') !== null"));
    ASSERT_TRUE(pages_->wait_for(v, "innerWidth > 360")) << "the window never widened";
    settle(v);
    const json shown = pages_->eval(v, R"JS(
        const pill = document.querySelector('.hud').getBoundingClientRect();
        const warn = document.querySelector('#l2 .warn');
        const rows = [...warn.children].map((row) => {
            const r = row.getBoundingClientRect();
            return [row.textContent, row.scrollWidth <= row.clientWidth,
                    r.top >= pill.top && r.bottom <= pill.bottom && r.left >= pill.left &&
                        r.right <= pill.right];
        });
        return [rows, warn.title,
                getComputedStyle(warn).color !== getComputedStyle(document.querySelector('.line1')).color];)JS");
    EXPECT_EQ(shown, json({json::array({json({me, true, true}), json({them, true, true})}),
                           me + "\n" + them, true}))
        << shown.dump();
    shoot(v, "hud-two-streams");

    state["warning"] =
        "Live transcript stopped; audio kept: Soniox error 400: Invalid audio format.";
    pages_->frame().emit("meeting-changed", state.dump());
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#l2 .warn.rows') === null"));
    ASSERT_TRUE(pages_->wait_for(v, "innerWidth === 360")) << "the window stayed wide";
}

// Copy puts the notice on the clipboard and confirms with a tick; when the clipboard interface
// refuses, the copy command's fallback still gets the same text there.
TEST_F(MeetingPages, TheHudCopiesTheNoticeAlsoWhenTheClipboardInterfaceRefuses) {
    WebKitWebView* v = hud(meeting_state(recording(now_ms(), 0, false)));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#copy') !== null"));
    pages_->eval(v,
                 "window.fallbacks = 0; const exec = document.execCommand.bind(document);"
                 "document.execCommand = (...a) => { window.fallbacks += 1; return exec(...a); };"
                 "return true;");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    const std::string notice = "Heads up: I'm using Brisko to take notes on this call.";
    pages_->focus(v);
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "clipboard interface");
        if (refuse) {
            pages_->eval(v,
                         "Object.defineProperty(navigator.clipboard, 'writeText', { value: () => "
                         "Promise.reject(new DOMException('refused', 'NotAllowedError')) });"
                         "return true;");
        }
        gtk_clipboard_set_text(clipboard, "", -1);
        ASSERT_TRUE(pages_->click(v, "#copy"));
        ASSERT_TRUE(
            pages_->wait_for(v, "document.querySelector('#copy').classList.contains('done')"));
        EXPECT_EQ(text(v, "#copy"), "✓");
        gchar* copied = gtk_clipboard_wait_for_text(clipboard);
        ASSERT_NE(copied, nullptr);
        EXPECT_EQ(std::string(copied), notice);
        g_free(copied);
        EXPECT_EQ(pages_->eval(v, "return window.fallbacks;"), refuse ? 1 : 0);
        // The tick goes and the icon comes back.
        ASSERT_TRUE(pages_->wait_for(v,
                                     "!document.querySelector('#copy').classList.contains('done')",
                                     std::chrono::seconds(5)));
        EXPECT_EQ(pages_->eval(v, "return document.querySelector('#copy svg') !== null;"), true);
        EXPECT_EQ(pages_->eval(v, "return document.querySelectorAll('textarea').length;"), 0);
    }
}

TEST_F(MeetingPages, TheExplainerShowsEachPlatformsContent) {
    struct Case {
        std::string platform;
        std::string heading;
        std::string lead_start;
        int dialogs;
    };
    const std::vector<Case> cases{
        {"macos", "Two permissions, then Brisko can take notes", "macOS will ask you twice.", 2},
        {"windows", "Before Brisko takes notes", "Brisko listens on this computer", 0},
        {"linux", "Before Brisko takes notes", "Brisko listens on this computer", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform);
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = explainer(c.platform);
        EXPECT_EQ(text(v, "h1"), c.heading);
        EXPECT_EQ(text(v, ".lead").rfind(c.lead_start, 0), 0u);
        EXPECT_EQ(pages_->eval(v, "return document.querySelectorAll('.perm').length;"), 2);
        EXPECT_EQ(pages_->eval(v, "return document.querySelectorAll('.mac-dialog').length;"),
                  c.dialogs);
        EXPECT_EQ(pages_->eval(v, "return document.activeElement.id;"), "go");
        // The "Me" and "Them" tags are pills: a ground of their own, round ends, room inside.
        EXPECT_EQ(pages_->eval(v, R"JS(
            return [...document.querySelectorAll('.perm .tag')].map((t) => {
              const st = getComputedStyle(t), r = t.getBoundingClientRect();
              return st.backgroundColor !== 'rgba(0, 0, 0, 0)' &&
                     parseFloat(st.borderTopLeftRadius) >= r.height / 2 &&
                     parseFloat(st.paddingLeft) >= 6;
            });)JS"),
                  json({true, true}));
        shoot(v, "explainer-" + c.platform);
    }
}

TEST_F(MeetingPages, ExplainerKeysAnswer) {
    WebKitWebView* v = explainer("linux");
    pages_->focus(v);
    ASSERT_TRUE(pages_->wait_for(v, "document.activeElement.id === 'go'"));
    // Escape declines even with the focus on Continue; Enter then presses Continue.
    pages_->press(v, GDK_KEY_Escape);
    ASSERT_TRUE(pages_->wait_until_calls("meeting_explainer_answer", 1));
    pages_->press(v, GDK_KEY_Return);
    ASSERT_TRUE(pages_->wait_until_calls("meeting_explainer_answer", 2));
    ASSERT_TRUE(pages_->click(v, "#no"));
    ASSERT_TRUE(pages_->wait_until_calls("meeting_explainer_answer", 3));
    const auto answers = pages_->calls("meeting_explainer_answer");
    EXPECT_EQ(answers[0].args, json({{"go", false}}));
    EXPECT_EQ(answers[1].args, json({{"go", true}}));
    EXPECT_EQ(answers[2].args, json({{"go", false}}));
    EXPECT_EQ(answers[0].label, "meeting-explainer");
}

TEST_F(MeetingPages, TheOfferAnswersOnceAndFitsItsWindowToTheCard) {
    json state = meeting_state(nullptr, {{"platform", "zoom"}, {"label", "Zoom"}});
    state["settings"]["consent"] = consent("required", "Recording needs everyone's consent here.");
    WebKitWebView* v = offer(state);
    EXPECT_EQ(text(v, "#t"), "Take notes for this Zoom call?");
    EXPECT_EQ(text(v, "#yes"), "Everyone agreed \u2014 take notes");
    const std::string fitted =
        "window.innerHeight === Math.ceil(document.querySelector('.offer')"
        ".getBoundingClientRect().height) + 16";
    ASSERT_TRUE(pages_->wait_for(v, fitted));
    shoot(v, "offer-required");

    // Without the consent block the card is shorter and the window follows it.
    const int tall = pages_->eval(v, "return window.innerHeight;").get<int>();
    json quiet = state;
    quiet["settings"]["remind_attendees"] = false;
    quiet["settings"]["consent"]["rule"] = "recommended";
    pages_->frame().emit("meeting-changed", quiet.dump());
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('.consent') === null"));
    ASSERT_TRUE(pages_->wait_for(v, fitted));
    EXPECT_LT(pages_->eval(v, "return window.innerHeight;").get<int>(), tall);

    pages_->focus(v);
    pages_->press(v, GDK_KEY_Escape);
    pages_->press(v, GDK_KEY_Escape);
    ASSERT_TRUE(pages_->wait_until_calls("meeting_offer_answer", 1));
    ASSERT_TRUE(
        pages_->wait_for(v, "[...document.querySelectorAll('button')].every(b => b.disabled)"));
    pages_->click(v, "#yes");
    // Later changes no longer redraw the answered card.
    pages_->frame().emit("meeting-changed", state.dump());
    pages_->eval(v, "return await new Promise(r => requestAnimationFrame(() => r(true)));");
    EXPECT_EQ(pages_->eval(v, "return document.querySelector('.consent') === null;"), true);
    const auto answers = pages_->calls("meeting_offer_answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].args, json({{"accept", false}}));
}

TEST_F(MeetingPages, TheOfferCopiesTheNoticeWithoutItsQuotes) {
    WebKitWebView* v = offer(meeting_state(nullptr, nullptr));
    EXPECT_EQ(text(v, "#t"), "Take notes for this call?");
    EXPECT_EQ(text(v, ".quote p"),
              "\u201cHeads up: I'm using Brisko to take notes on this call.\u201d");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "", -1);
    pages_->focus(v);
    ASSERT_TRUE(pages_->click(v, "#copy"));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#copy').classList.contains('done')"));
    EXPECT_EQ(text(v, "#copy"), "Copied \u2014 paste it in the chat");
    gchar* copied = gtk_clipboard_wait_for_text(clipboard);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(std::string(copied), "Heads up: I'm using Brisko to take notes on this call.");
    g_free(copied);
    shoot(v, "offer-recommended");
}

// One pixel of a picture the engine took, as red, green and blue (black outside the picture).
std::array<int, 3> pixel_at(GdkPixbuf* picture, int x, int y) {
    if (x < 0 || y < 0 || x >= gdk_pixbuf_get_width(picture) ||
        y >= gdk_pixbuf_get_height(picture)) {
        ADD_FAILURE() << x << "," << y << " is outside the picture";
        return {0, 0, 0};
    }
    const guchar* p = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                      x * gdk_pixbuf_get_n_channels(picture);
    return {p[0], p[1], p[2]};
}

int farthest_channel(const std::array<int, 3>& a, const std::array<int, 3>& b) {
    int most = 0;
    for (int i = 0; i < 3; ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

// Without a compositor a floating window is opaque, its card filling it with no shadow around:
// the window's outermost pixels must still stand apart from the card's ground (a white card over
// a white window would otherwise merge into it), light and dark, on each side.
TEST_F(MeetingPages, OpaqueFloatingCardsShowTheirEdge) {
    struct Case {
        const char* name;
        std::function<WebKitWebView*()> open;
        const char* card;
    };
    const std::vector<Case> cases{
        {"hud", [&] { return hud(meeting_state(recording(now_ms(), 0, false))); }, ".hud"},
        {"offer",
         [&] { return offer(meeting_state(nullptr, {{"platform", "zoom"}, {"label", "Zoom"}})); },
         ".float-card"},
        {"notice",
         [&] {
             pages_->script("notice_details", Scripted{"null"});
             WebKitWebView* v = pages_->open("notice", "notice.html", 380, 76,
                                             "document.documentElement.className !== ''");
             pages_->frame().emit("notice",
                                  json{{"agent_name", "Scout"},
                                       {"avatar_seed", "pebble-spruce-dots-antenna"},
                                       {"text", "Scout is reading Q3.xlsx"}}
                                      .dump(),
                                  "notice");
             return v;
         },
         ".notice.show"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebKitWebView* v = c.open();
        // As the program marks the page where the desktop can't show transparency.
        pages_->eval(v, "document.documentElement.classList.add('opaque-window'); return true;");
        ASSERT_TRUE(pages_->wait_for(v, std::string("document.querySelector('") + c.card +
                                            "') !== null && document.getAnimations().every("
                                            "(a) => a.playState === 'finished')"));
        for (bool dark : {false, true}) {
            pages_->set_dark(v, dark);
            const std::string path =
                kShots + "/" + c.name + "-opaque" + (dark ? "-dark.png" : "-light.png");
            ASSERT_TRUE(pages_->snapshot(v, path));
            GError* error = nullptr;
            GdkPixbuf* picture = gdk_pixbuf_new_from_file(path.c_str(), &error);
            ASSERT_NE(picture, nullptr) << (error ? error->message : path);
            // The card fills the window (the offer's reaches below it in the same colour): the
            // edge is the window's, as the picture shows it (the window may still be taking the
            // size its page asked for when the card has settled).
            const int left = 0;
            const int top = 0;
            const int width = gdk_pixbuf_get_width(picture);
            const int height = gdk_pixbuf_get_height(picture);
            ASSERT_GT(width, 20);
            ASSERT_GT(height, 20);
            // The card's ground a few pixels in, where no content reaches.
            const auto ground = pixel_at(picture, left + 4, top + 4);
            const std::vector<std::pair<int, int>> edges{{left, top + height / 2},
                                                         {left + width - 1, top + height / 2},
                                                         {left + width / 2, top},
                                                         {left + width / 2, top + height - 1}};
            for (const auto& [x, y] : edges) {
                EXPECT_GE(farthest_channel(pixel_at(picture, x, y), ground), 48)
                    << (dark ? "dark" : "light") << " edge at " << x << "," << y;
            }
            if (!dark) {
                // Over a white window the light card's edge is what sets it apart.
                EXPECT_GE(
                    farthest_channel(pixel_at(picture, left, top + height / 2), {255, 255, 255}),
                    48);
            }
            g_object_unref(picture);
        }
        pages_->set_dark(v, false);
    }
}

}  // namespace
}  // namespace brisko::page_test
