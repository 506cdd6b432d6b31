// The settings page and the approval prompt as shipped, in the real engine, with a scripted
// command answerer: their states, the busy rule, errors, hostile texts, the prompt's keys and
// its arming delay. Screenshots land in the build folder for a reviewer.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "page_harness.h"
#include "requests/approvals.h"
#include "requests/requests.h"
#include "sample_answers.h"
#include "testing/temp_dir.h"

namespace brisko::page_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test::TempDir;

const std::string kShots = BRISKO_SCREENSHOT_DIR;

// Ada with a second folder that is gone, a task grant and an always grant.
json signed_in_state() {
    json s = page_test::signed_in_state();
    s["folders"].push_back(
        {{"path", "/home/ada/gone"}, {"display", "~/gone"}, {"name", "gone"}, {"missing", true}});
    s["grants"] = json::array({{{"id", "g3"},
                                {"scope", "task"},
                                {"agent_name", "Scout"},
                                {"avatar_seed", "pebble-spruce-dots-antenna"},
                                {"folder", "~/Projects/launch"},
                                {"kind", "shell"},
                                {"minutes_left", 24}},
                               {{"id", "g1"},
                                {"scope", "always"},
                                {"agent_name", "Ledger"},
                                {"avatar_seed", ""},
                                {"folder", "your granted folders"},
                                {"kind", "read"},
                                {"minutes_left", nullptr}}});
    return s;
}

json signed_out_state() {
    json s = signed_in_state();
    s["status"] = "signed_out";
    s["status_text"] = "Not signed in";
    s["signed_in"] = false;
    s["identity"] = nullptr;
    s["folders"] = json::array();
    s["grants"] = json::array();
    return s;
}

// What a page shows for an agent's text: each character in its order, the hidden ones this
// table uses as their escapes, a line break and a tab as their marks, the combining accents beyond
// four on a letter, or repeated on it (or with none to sit on), as escapes; with `lines` (the
// prompt's target box) the break or the tab follows its mark.
std::string shown(const std::string& text, bool lines = false) {
    std::string out;
    int marks = -1;              // accents on the last letter; -1 when there is none to sit on
    std::set<char32_t> accents;  // the accents drawn on it
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? byte : byte & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const bool accent = c >= 0x300 && c <= 0x36F;
        const bool hidden = (c < 0x20 && c != '\t' && c != '\n') || c == 0x61C ||
                            (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
                            (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF0 && c <= 0xFFF8) ||
                            (c >= 0xE0000 && c <= 0xE0FFF) ||
                            (accent && !(marks >= 0 && marks < 4 && !accents.contains(c)));
        if (c == '\n') {
            out += lines ? "⏎\n" : "⏎";
        } else if (c == '\t') {
            out += lines ? "⇥\t" : "⇥";
        } else if (hidden) {
            char escape[16];
            std::snprintf(escape, sizeof escape, "%04X", static_cast<unsigned>(c));
            out += std::string("⟨U+") + escape + "⟩";
        } else {
            out += text.substr(i, length);
        }
        marks = c == '\n' || c == '\t' || hidden ? -1 : accent ? marks + 1 : 0;
        if (marks == 0) accents.clear();
        if (c == 0xE9) accents.insert(0x301);  // é carries an acute, as its decomposed form shows
        if (accent && !hidden) accents.insert(c);
        i += length;
    }
    return out;
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// How long a person answering rests the pointer on a button before clicking it.
constexpr std::chrono::milliseconds kRest{700};
// How long a person rests on the primary button to confirm a lasting answer.
constexpr std::chrono::milliseconds kConfirmRest{2500};

class Pages : public testing::Test {
  protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "no display: run under scripts/with-xvfb";
        std::filesystem::create_directories(kShots);
        pages_ = std::make_unique<PageHarness>();
        pages_->script("meeting_state", Scripted{"null"});
    }
    void TearDown() override { pages_.reset(); }

    WebKitWebView* settings(const json& state) {
        pages_->script("app_state", Scripted{state.dump()});
        return pages_->open("settings", "index.html", 560, 720,
                            "document.querySelector('#app .app') !== null");
    }
    WebKitWebView* prompt(const json& details, const std::string& at_start = {}) {
        pages_->script("prompt_details", Scripted{details.dump()});
        pages_->script("prompt_answer", Scripted{"null"});
        return pages_->open("prompt-r1", "prompt.html?id=r1", 460, 380,
                            "document.querySelector('#app .prompt') !== null", at_start);
    }
    std::string text(WebKitWebView* v, const std::string& selector = "#app") {
        return pages_->text(v, selector).get<std::string>();
    }
    void shoot(WebKitWebView* v, const std::string& name) { pages_->shoot(v, kShots, name); }
    // Another window of the app's, to hold the keyboard while the prompt shows.
    WebKitWebView* another_window() {
        pages_->script("app_state", Scripted{signed_out_state().dump()});
        return pages_->open("settings", "index.html", 300, 300,
                            "document.querySelector('#app .app') !== null");
    }
    // The prompt has given no answer and every button still takes one.
    void expect_unanswered(WebKitWebView* v) {
        EXPECT_EQ(pages_->eval(v,
                               "return [...document.querySelectorAll('button')].some((b) => "
                               "b.disabled);"),
                  false);
        EXPECT_TRUE(pages_->calls("prompt_answer").empty());
    }
    // No element that the page did not build itself: markup in a text stays text.
    int foreign_elements(WebKitWebView* v) {
        return pages_
            ->eval(v,
                   "return document.querySelectorAll('#app img, #app script, #app "
                   "iframe, #app [onerror], #app i, #app marquee').length;")
            .get<int>();
    }

    std::unique_ptr<PageHarness> pages_;
};

// The page of a sign-in that waits for the browser, as the program gives it.
constexpr const char* kSignInLink =
    "http://127.0.0.1:8088/realms/brisko/protocol/openid-connect/auth?client_id=brisko-desktop&"
    "response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A40123%2Fcallback&state=s1";

struct StateCase {
    const char* name;
    std::function<json()> state;
    std::vector<std::string> shows;
    std::vector<std::string> hides;
};

TEST_F(Pages, SettingsDrawsEachStateOfTheLaptop) {
    const std::vector<StateCase> cases{
        {"settings-signed-out",
         signed_out_state,
         {"Bring your agents to this laptop", "Sign in with your browser",
          "Opens Brisko's sign-in page in your browser.",
          "You choose the folders. Agents can't see anything else."},
         {"Finish signing in", "On this laptop"}},
        {"settings-signing-in",
         [] {
             json s = signed_out_state();
             s["status"] = "signing_in";
             return s;
         },
         {"Finish signing in in your browser…", "Cancel"},
         {"Sign in with your browser", "On this laptop"}},
        {"settings-signing-in-without-a-browser",
         [] {
             json s = signed_out_state();
             s["status"] = "signing_in";
             s["sign_in_link"] = kSignInLink;
             return s;
         },
         {"Brisko couldn't open your browser. Open this link in a browser to finish signing in:",
          "Copy link", "Open again", "Cancel"},
         {"Finish signing in", "Sign in with your browser"}},
        {"settings-revoked",
         [] {
             json s = signed_in_state();
             s["status"] = "revoked";
             s["sign_in_error"] = "this laptop was disconnected";
             return s;
         },
         {"This laptop was disconnected",
          "Someone disconnected it from Brisko on the web, so it was signed out.",
          "this laptop was disconnected"},
         {"On this laptop", "Bring your agents"}},
        {"settings-signed-in",
         [] {
             json s = signed_in_state();
             s["activity"] = json::array();
             for (int i = 0; i < 7; ++i) {
                 s["activity"].push_back({{"agent_name", "Scout"},
                                          {"avatar_seed", ""},
                                          {"text", "Read file " + std::to_string(i)},
                                          {"outcome", i == 0 ? "allowed_once" : "denied"},
                                          {"at", "2020-01-01T00:00:00Z"}});
             }
             return s;
         },
         {"On this laptop", "Connected · Ada's laptop", "Finance", "Not found",
          "Scout · Run commands", "this task, 24 min left", "Ledger · Read",
          "your granted folders\u00a0·\u00a0Always", "Commands can reach any file your account can",
          "Recently on this laptop", "Read file 5", "Allowed once", "Ada Byron King",
          "ada@example.com · Example Co", "Brisko 0.1.0 · Ada's laptop"},
         {"Read file 6", "Bring your agents", "turned off laptop access"}},
        {"settings-offline",
         [] {
             json s = signed_in_state();
             s["status"] = "offline";
             s["status_text"] = "Offline · reconnecting";
             s["identity"]["laptop_enabled"] = false;
             s["folders"] = json::array();
             s["grants"] = json::array();
             return s;
         },
         {"Offline · reconnecting", "turned off laptop access",
          "No folders yet, so agents can't see any files on this laptop.",
          "Nothing yet, so agents ask every time."},
         {"Recently on this laptop"}},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        WebKitWebView* v = settings(c.state());
        const std::string shown = text(v);
        for (const auto& s : c.shows) EXPECT_NE(shown.find(s), std::string::npos) << s;
        for (const auto& s : c.hides) EXPECT_EQ(shown.find(s), std::string::npos) << s;
        shoot(v, c.name);
    }
    // Standing grants first; the pill's class follows the status.
    WebKitWebView* v = settings(signed_in_state());
    EXPECT_EQ(pages_->eval(v,
                           "return [...document.querySelectorAll('[data-revoke]')].map(b => "
                           "b.dataset.revoke);"),
              json({"g1", "g3"}));
    EXPECT_EQ(pages_->eval(v, "return document.querySelector('.pill').className;"), "pill live");
}

TEST_F(Pages, SettingsSignInShowsItsWaitingFormAtOnceAndCancelOnlyAsks) {
    pages_->script("sign_in",
                   Scripted{std::unexpected(std::string("sign-in was cancelled")), true});
    pages_->script("cancel_sign_in", Scripted{"null"});
    WebKitWebView* v = settings(signed_out_state());
    ASSERT_TRUE(pages_->click(v, "#signin"));
    // The page's own edit, before any answer from the program.
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#cancel') !== null"));
    EXPECT_EQ(pages_->calls("sign_in").size(), 1u);
    ASSERT_TRUE(pages_->click(v, "#cancel"));
    ASSERT_TRUE(pages_->wait_until_calls("cancel_sign_in", 1));
    // The failed sign-in reloads both snapshots; the signed-out one brings the button back.
    json reloaded = signed_out_state();
    reloaded["sign_in_error"] = "sign-in was cancelled";
    pages_->script("app_state", Scripted{reloaded.dump()});
    EXPECT_EQ(pages_->release("sign_in"), 1);
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#signin') !== null"));
    EXPECT_NE(text(v, ".error").find("sign-in was cancelled"), std::string::npos);
    EXPECT_EQ(pages_->calls("app_state").size(), 2u);
}

// When no browser could be opened, the waiting sign-in's link is there to copy or to open again.
TEST_F(Pages, SettingsOffersTheSignInLinkWhenNoBrowserOpened) {
    json state = signed_out_state();
    state["status"] = "signing_in";
    state["sign_in_link"] = kSignInLink;
    json opened = state;
    opened["sign_in_link"] = nullptr;
    pages_->script("open_sign_in_link", Scripted{opened.dump()});
    WebKitWebView* v = settings(state);
    EXPECT_EQ(pages_->eval(v, "return document.querySelector('#sign-in-link').value;"),
              kSignInLink);
    ASSERT_TRUE(pages_->click(v, "#copy-link"));
    EXPECT_EQ(pages_->eval(v,
                           "const f = document.querySelector('#sign-in-link');"
                           "return f.value.substring(f.selectionStart, f.selectionEnd);"),
              kSignInLink)
        << "the link is selected, ready to copy by hand too";
    ASSERT_TRUE(pages_->click(v, "#open-link"));
    ASSERT_TRUE(pages_->wait_until_calls("open_sign_in_link", 1));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('#sign-in-link') === null"));
    EXPECT_NE(text(v).find("Finish signing in in your browser…"), std::string::npos);
}

TEST_F(Pages, ABusyCommandTakesOneClickAndFailuresShowTheirText) {
    json state = signed_in_state();
    state["folders"][0]["path"] = "/home/ada/R&D \"new\" <draft>";
    state["folders"][0]["display"] = "~/R&D \"new\" <draft>";
    state["folders"][0]["name"] = "R&D \"new\" <draft>";
    pages_->script("remove_folder",
                   Scripted{std::unexpected(std::string("pick a folder, not a file")), true});
    pages_->script("set_allow_shell", Scripted{signed_in_state().dump()});
    WebKitWebView* v = settings(state);
    EXPECT_NE(text(v, ".row .name").find("R&D \"new\" <draft>"), std::string::npos);
    EXPECT_EQ(foreign_elements(v), 0);

    // Two quick clicks, and a click on another busy control, while the first is in flight.
    ASSERT_TRUE(pages_->click(v, "[data-remove]"));
    ASSERT_TRUE(pages_->click(v, "[data-remove]"));
    ASSERT_TRUE(pages_->click(v, "#shell"));
    ASSERT_TRUE(pages_->wait_until_calls("remove_folder", 1));
    // The page has handled every click by the time this script runs (one event loop).
    pages_->eval(v, "return true;");
    EXPECT_EQ(pages_->calls("remove_folder").size(), 1u);
    EXPECT_TRUE(pages_->calls("set_allow_shell").empty());
    EXPECT_EQ(pages_->calls("remove_folder")[0].args,
              json({{"path", "/home/ada/R&D \"new\" <draft>"}}));

    EXPECT_EQ(pages_->release("remove_folder"), 1);
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('.error') !== null"));
    EXPECT_EQ(text(v, ".error"), "pick a folder, not a file");
    // The snapshot was kept: the folder is still listed.
    EXPECT_NE(text(v).find("R&D \"new\" <draft>"), std::string::npos);

    // Free again: the next click goes out, and its answer replaces the snapshot.
    ASSERT_TRUE(pages_->click(v, "#shell"));
    ASSERT_TRUE(pages_->wait_until_calls("set_allow_shell", 1));
    EXPECT_EQ(pages_->calls("set_allow_shell")[0].args, json({{"on", false}}));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('.error') === null"));
}

// A command's reply is a snapshot from when it ended, and a state event may overtake it: an event
// that came while the command ran stays on screen, older reply or not; with no event, the reply
// is what the page shows. (The sign-in's reply from just before "connected" once kept the page at
// "Connecting" for good.)
TEST_F(Pages, AStateEventThatCameWhileACommandRanWinsOverItsReply) {
    struct Case {
        const char* command;
        const char* control;
        std::function<json()> before;
    };
    const std::vector<Case> cases = {{"sign_in", "#signin", signed_out_state},
                                     {"set_allow_shell", "#shell", signed_in_state}};
    for (const Case& c : cases) {
        for (const bool event_came : {true, false}) {
            SCOPED_TRACE(std::string(c.command) + (event_came ? ", an event came" : ", none came"));
            json reply = signed_in_state();
            reply["status"] = "connecting";
            reply["status_text"] = "Connecting · from the reply";
            json event = signed_in_state();
            event["status_text"] = "Connected · from the event";
            pages_ = std::make_unique<PageHarness>();
            pages_->script("meeting_state", Scripted{"null"});
            pages_->script(c.command, Scripted{reply.dump(), true});
            WebKitWebView* v = settings(c.before());
            ASSERT_TRUE(pages_->click(v, c.control));
            ASSERT_TRUE(pages_->wait_until_calls(c.command, 1));
            if (event_came) {
                pages_->frame().emit("state-changed", event.dump());
                ASSERT_TRUE(pages_->wait_for(
                    v, "document.querySelector('#app').textContent.includes('from the event')"));
            }
            EXPECT_EQ(pages_->release(c.command), 1);
            if (!event_came) {
                ASSERT_TRUE(pages_->wait_for(
                    v, "document.querySelector('#app').textContent.includes('from the reply')"));
            }
            // The reply reached the page before this script, and its handling ends in that task.
            pages_->eval(v, "await new Promise((r) => setTimeout(r, 0)); return true;");
            const std::string shown = text(v);
            EXPECT_EQ(shown.find("from the event") != std::string::npos, event_came) << shown;
            EXPECT_EQ(shown.find("from the reply") != std::string::npos, !event_came) << shown;
        }
    }
}

// The header lines up with the cards (24 px in), its button and the folders card's button sit at
// the right edge, and the page's content starts right under the 44 px strip that holds the window's
// buttons.
TEST_F(Pages, SettingsLinesUpItsHeaderAndButtons) {
    WebKitWebView* v = settings(signed_in_state());
    const json seen = pages_->eval(v, R"JS(
        const box = (s) => document.querySelector(s).getBoundingClientRect();
        const card = document.querySelector('#add').closest('.card').getBoundingClientRect();
        return {
          strip: box('.drag').height,
          heroTop: box('.hero').top,
          markLeft: box('.hero > svg').left,
          cardLeft: card.left,
          homeRight: box('#home').right,
          addRight: box('#add').right,
          cardRight: card.right,
        };)JS");
    SCOPED_TRACE(seen.dump());
    EXPECT_EQ(seen["strip"], 44);
    EXPECT_LE(seen["heroTop"].get<double>(), 44 + 4 + 0.5);
    EXPECT_EQ(seen["markLeft"], 24);
    EXPECT_EQ(seen["cardLeft"], 24);
    EXPECT_NEAR(seen["homeRight"].get<double>(), seen["cardRight"].get<double>(), 0.5);
    EXPECT_NEAR(seen["addRight"].get<double>(), seen["cardRight"].get<double>() - 18, 0.5);
}

// A failed command's error shows in the card whose control the person used: adding a folder fails
// in the folders card, beside "Add folder…", not at the top of the page.
TEST_F(Pages, AFolderErrorShowsInTheFoldersCard) {
    json state = signed_in_state();
    pages_->script("add_folder",
                   Scripted{std::unexpected(std::string("that folder doesn't exist"))});
    pages_->script("set_autostart", Scripted{std::unexpected(std::string("no autostart folder"))});
    WebKitWebView* v = settings(state);
    ASSERT_TRUE(pages_->click(v, "#add"));
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('.error') !== null"));
    EXPECT_EQ(text(v, ".error"), "that folder doesn't exist");
    EXPECT_EQ(pages_->eval(v,
                           "return document.querySelector('.error').closest('.card')"
                           "?.querySelector('#add') !== null;"),
              true);
    EXPECT_EQ(pages_->eval(v, "return document.querySelectorAll('.error').length;"), 1);
    shoot(v, "settings-folder-error");

    // A switch's error goes to the switches' card.
    ASSERT_TRUE(pages_->click(v, "#autostart"));
    ASSERT_TRUE(pages_->wait_for(
        v, "document.querySelector('.error')?.textContent === 'no autostart folder'"));
    EXPECT_EQ(pages_->eval(v,
                           "return document.querySelector('.error').closest('.card')"
                           "?.querySelector('#autostart') !== null;"),
              true);
}

TEST_F(Pages, SettingsKeepsTheScrollPositionAcrossAStateChange) {
    json state = signed_in_state();
    for (int i = 0; i < 30; ++i) {
        state["folders"].push_back({{"path", "/home/ada/f" + std::to_string(i)},
                                    {"display", "~/f" + std::to_string(i)},
                                    {"name", "f" + std::to_string(i)},
                                    {"missing", false}});
    }
    WebKitWebView* v = settings(state);
    // The page's own scroller, sized here so it scrolls whatever the style sheet says.
    pages_->eval(v,
                 "const st = document.createElement('style');"
                 "st.textContent = '.scroll { height: 300px; overflow: auto; }';"
                 "document.head.append(st);"
                 "document.querySelector('.scroll').scrollTop = 400; return true;");
    ASSERT_EQ(pages_->eval(v, "return document.querySelector('.scroll').scrollTop;"), 400);
    state["status_text"] = "Connected · again";
    pages_->frame().emit("state-changed", state.dump());
    ASSERT_TRUE(
        pages_->wait_for(v, "document.querySelector('.pill').textContent.includes('again')"));
    EXPECT_EQ(pages_->eval(v, "return document.querySelector('.scroll').scrollTop;"), 400);
}

// The page draws its view again on every change and every half minute. A view equal to the one
// shown is left as it stands (its live dot's pulse goes on rather than starting over, and nothing
// is drawn again), one that differs only in its texts gets only those, and any other change
// builds the view afresh.
TEST_F(Pages, SettingsRedrawsOnlyWhatChanged) {
    json state = signed_in_state();
    WebKitWebView* v = settings(state);
    pages_->eval(v, R"JS(
        window.seen = 0;
        document.addEventListener('brisko-bridge-event', () => { window.seen += 1; });
        window.changes = { texts: 0, other: 0 };
        new MutationObserver((list) => {
          for (const m of list) m.type === 'characterData' ? changes.texts++ : changes.other++;
        }).observe(document.querySelector('#app'),
                   { subtree: true, childList: true, attributes: true, characterData: true });
        window.dot = document.querySelector('.pill.live .dot');
        window.button = document.querySelector('#add');
        window.animations = document.getAnimations();
        return window.dot !== null;)JS");
    const std::string kept =
        "return [window.dot === document.querySelector('.pill .dot'), "
        "window.button === document.querySelector('#add'), "
        "document.getAnimations().every((a) => window.animations.includes(a)), "
        "window.changes.texts, window.changes.other];";

    pages_->frame().emit("state-changed", state.dump());
    ASSERT_TRUE(pages_->wait_for(v, "window.seen >= 1"));
    EXPECT_EQ(pages_->eval(v, kept), json({true, true, true, 0, 0}));

    state["status_text"] = "Connected \u00b7 again";
    pages_->frame().emit("state-changed", state.dump());
    ASSERT_TRUE(pages_->wait_for(v, "window.seen >= 2"));
    EXPECT_EQ(pages_->eval(v, kept), json({true, true, true, 1, 0}));
    EXPECT_EQ(text(v, ".pill"), "Connected \u00b7 again");
    // The kept controls still answer.
    state["status_text"] = "Connected \u00b7 added";
    pages_->script("add_folder", Scripted{state.dump()});
    ASSERT_TRUE(pages_->click(v, "#add"));
    ASSERT_TRUE(pages_->wait_until_calls("add_folder", 1));
    ASSERT_TRUE(
        pages_->wait_for(v, "document.querySelector('.pill').textContent.includes('added')"));

    state["status"] = "offline";
    pages_->frame().emit("state-changed", state.dump());
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('.pill.warn') !== null"));
    EXPECT_EQ(pages_->eval(v, "return window.dot === document.querySelector('.pill .dot');"),
              false);
}

struct HostileCase {
    const char* name;
    std::string text;
};

const std::vector<HostileCase>& hostile_texts() {
    static const std::vector<HostileCase> cases{
        {"markup", "<img src=x onerror=\"document.title='owned'\"><i>bold</i>"},
        {"long", std::string(2000, 'W')},
        {"rtl", "\u202Egnp.exe\u202C \u200Fمرحبا <b>x</b>"},
    };
    return cases;
}

TEST_F(Pages, HostileTextsInSettingsStayText) {
    for (const HostileCase& c : hostile_texts()) {
        SCOPED_TRACE(c.name);
        json state = signed_in_state();
        state["grants"][0]["agent_name"] = c.text;
        state["grants"][0]["folder"] = "/home/" + c.text;
        state["folders"][0]["name"] = c.text;
        state["identity"]["name"] = c.text;
        state["activity"] = json::array({{{"agent_name", c.text},
                                          {"avatar_seed", c.text},
                                          {"text", c.text},
                                          {"outcome", c.text},
                                          {"at", "2020-01-01T00:00:00Z"}}});
        WebKitWebView* v = settings(state);
        EXPECT_EQ(foreign_elements(v), 0);
        EXPECT_NE(text(v, ".row .name").find(shown(c.text)), std::string::npos);
        EXPECT_NE(pages_->eval(v, "return document.title;"), "owned");
        // Every control is still on the page, in the window's width.
        EXPECT_EQ(pages_->eval(v,
                               "return ['#add', '#signout', '#shell'].every(s => { const r = "
                               "document.querySelector(s).getBoundingClientRect(); return "
                               "r.width > 0 && r.left >= 0 && r.left < innerWidth; });"),
                  true);
        if (std::string(c.name) == "markup") shoot(v, "settings-hostile");
    }
}

TEST_F(Pages, ThePromptAnswersEnterOnlyOnceArmedAndOnlyOnce) {
    WebKitWebView* v = prompt(file_request());
    // The person is typing in another window when the prompt opens.
    WebKitWebView* other = another_window();
    pages_->focus(other);
    ASSERT_TRUE(pages_->wait_for(v,
                                 "!document.hasFocus() && "
                                 "!document.documentElement.hasAttribute('data-keys-armed')"));
    // Records, for each key the page sees, whether keys counted at that moment.
    pages_->eval(v,
                 "window.seen = []; addEventListener('keydown', () => window.seen.push("
                 "document.documentElement.hasAttribute('data-keys-armed')), true); return true;");
    pages_->focus(v);
    pages_->press(v, GDK_KEY_Return);
    ASSERT_TRUE(pages_->wait_for(v, "window.seen.length === 1"));
    if (pages_->eval(v, "return window.seen[0];") == false) {
        ASSERT_TRUE(pages_->point_and_click(v, "#once"));
        // Keys count 600 ms after the focus and the last key or press: the early Enter and the
        // click right after it were dropped.
        ASSERT_TRUE(
            pages_->wait_for(v, "document.documentElement.hasAttribute('data-keys-armed')"));
        EXPECT_TRUE(pages_->calls("prompt_answer").empty());
        EXPECT_EQ(pages_->eval(v, "return document.querySelector('#once').disabled;"), false);
    } else {
        ADD_FAILURE() << "the prompt took keys before the first key could reach it";
    }

    EXPECT_EQ(pages_->eval(v, "return document.activeElement.id;"), "once");
    pages_->press(v, GDK_KEY_Return);
    ASSERT_TRUE(pages_->wait_until_calls("prompt_answer", 1));
    pages_->press(v, GDK_KEY_Return);
    pages_->press(v, GDK_KEY_Escape);
    ASSERT_TRUE(pages_->wait_for(v, "window.seen.length === 4"));
    ASSERT_TRUE(pages_->point_and_click(v, "#deny"));
    auto answers = pages_->calls("prompt_answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].args, json({{"id", "r1"}, {"answer", "allow_once"}}));
    EXPECT_EQ(answers[0].label, "prompt-r1");
    EXPECT_EQ(pages_->eval(v,
                           "return [...document.querySelectorAll('button')].every(b => "
                           "b.disabled);"),
              true);
}

TEST_F(Pages, PromptKeysAndButtonsGiveTheirAnswers) {
    struct Case {
        const char* name;
        std::string focus;  // element to focus first, or empty
        guint key;          // 0: click `focus` instead, after a rest on it
        std::string answer;
    };
    const std::vector<Case> cases{
        {"escape anywhere", "#task", GDK_KEY_Escape, "deny"},
        {"enter on deny", "#deny", GDK_KEY_Return, "deny"},
        {"enter on allow once", "#once", GDK_KEY_Return, "allow_once"},
        {"click allow once", "#once", 0, "allow_once"},
        {"click deny", "#deny", 0, "deny"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = prompt(file_request());
        pages_->focus(v);
        ASSERT_TRUE(
            pages_->wait_for(v, "document.documentElement.hasAttribute('data-keys-armed')"));
        if (c.key == 0) {
            ASSERT_TRUE(pages_->point_and_click(v, c.focus, true, kRest));
        } else {
            pages_->eval(
                v, "document.querySelector(" + js_string(c.focus) + ").focus(); return true;");
            pages_->press(v, c.key);
        }
        ASSERT_TRUE(pages_->wait_until_calls("prompt_answer", 1));
        EXPECT_EQ(pages_->calls("prompt_answer")[0].args["answer"], c.answer);
    }
}

// "For this task" and "Always" never answer in one step: choosing one (a rested click, or Enter on
// it) turns the primary button into its confirm, which takes a step of its own: a click after a
// long rest on it, or Ctrl+Enter; choosing it again goes back to once, and so does Enter alone.
// Deny is one step, at once: a click on it before anything has armed, or Escape right after the
// prompt came forward.
TEST_F(Pages, LastingAnswersTakeTwoStepsAndDenyOne) {
    const std::string state =
        "return [document.querySelector('#once').firstChild.textContent, "
        "document.querySelector('#task').getAttribute('aria-pressed'), "
        "document.querySelector('#always').getAttribute('aria-pressed')];";
    const std::string keys = "document.documentElement.hasAttribute('data-keys-armed')";
    struct Case {
        const char* name;
        std::function<void(WebKitWebView*)> act;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"task by clicks",
         [&](WebKitWebView* v) {
             ASSERT_TRUE(pages_->point_and_click(v, "#task", true, kRest));
             ASSERT_TRUE(pages_->wait_for(
                 v, "document.querySelector('#task').getAttribute('aria-pressed') === 'true'"));
             EXPECT_EQ(pages_->eval(v, state), json({"Allow for this task", "true", "false"}));
             EXPECT_TRUE(pages_->calls("prompt_answer").empty());
             ASSERT_TRUE(pages_->point_and_click(v, "#once", true, kConfirmRest));
         },
         "allow_task"},
        {"always by clicks",
         [&](WebKitWebView* v) {
             ASSERT_TRUE(pages_->point_and_click(v, "#always", true, kRest));
             ASSERT_TRUE(pages_->wait_for(
                 v, "document.querySelector('#always').getAttribute('aria-pressed') === 'true'"));
             EXPECT_EQ(pages_->eval(v, state), json({"Always allow", "false", "true"}));
             EXPECT_TRUE(pages_->calls("prompt_answer").empty());
             shoot(v, "prompt-always-chosen");
             ASSERT_TRUE(pages_->point_and_click(v, "#once", true, kConfirmRest));
         },
         "allow_always"},
        {"task by keys",
         [&](WebKitWebView* v) {
             pages_->eval(v, "document.querySelector('#task').focus(); return true;");
             pages_->press(v, GDK_KEY_Return);
             ASSERT_TRUE(pages_->wait_for(v, "document.activeElement.id === 'once'"));
             EXPECT_EQ(pages_->eval(v, state), json({"Allow for this task", "true", "false"}));
             EXPECT_TRUE(pages_->calls("prompt_answer").empty());
             ASSERT_TRUE(pages_->wait_for(v, keys));
             // The keys that confirm it show on the button, the row still on its line.
             EXPECT_EQ(text(v, "#once kbd"), "Ctrl ↵");
             EXPECT_EQ(pages_->eval(v,
                                    "const r = (s) => document.querySelector(s)"
                                    ".getBoundingClientRect(); return r('#once').top === "
                                    "r('#deny').top && r('#task').right <= r('#deny').left;"),
                       true);
             pages_->shoot(v, kShots, "prompt-task-chosen-keys", keys);
             pages_->focus(v);
             ASSERT_TRUE(pages_->wait_for(v, keys));
             pages_->press(v, GDK_KEY_Return, GDK_CONTROL_MASK);
         },
         "allow_task"},
        {"Enter alone after choosing undoes the choice and says so",
         [&](WebKitWebView* v) {
             pages_->eval(v, "document.querySelector('#always').focus(); return true;");
             pages_->press(v, GDK_KEY_Return);
             ASSERT_TRUE(pages_->wait_for(v, "document.activeElement.id === 'once'"));
             ASSERT_TRUE(pages_->wait_for(v, keys));
             pages_->press(v, GDK_KEY_Return);
             ASSERT_TRUE(pages_->wait_for(v, "!document.querySelector('.not-counted').hidden"));
             EXPECT_EQ(text(v, ".not-counted"),
                       "Choice undone: confirm it with Ctrl+Enter, not Enter.");
             EXPECT_EQ(pages_->eval(v, state), json({"Allow once", "false", "false"}));
             EXPECT_EQ(text(v, "#once kbd"), "↵");
             EXPECT_TRUE(pages_->calls("prompt_answer").empty());
             ASSERT_TRUE(pages_->wait_for(v, keys));
             pages_->press(v, GDK_KEY_Return);
         },
         "allow_once"},
        {"Ctrl+Enter after a clicked choice undoes it and says so",
         [&](WebKitWebView* v) {
             ASSERT_TRUE(pages_->point_and_click(v, "#task", true, kRest));
             ASSERT_TRUE(pages_->wait_for(
                 v, "document.querySelector('#task').getAttribute('aria-pressed') === 'true'"));
             // A clicked choice shows no keys: the pointer confirms it.
             EXPECT_EQ(text(v, "#once kbd"), "");
             pages_->focus(v);
             ASSERT_TRUE(pages_->wait_for(v, keys));
             pages_->press(v, GDK_KEY_Return, GDK_CONTROL_MASK);
             ASSERT_TRUE(pages_->wait_for(v, "!document.querySelector('.not-counted').hidden"));
             EXPECT_EQ(text(v, ".not-counted"),
                       "Choice undone: confirm a clicked choice with the pointer.");
             EXPECT_EQ(pages_->eval(v, state), json({"Allow once", "false", "false"}));
             EXPECT_EQ(text(v, "#once kbd"), "↵");
             EXPECT_TRUE(pages_->calls("prompt_answer").empty());
             ASSERT_TRUE(pages_->wait_for(v, keys));
             pages_->press(v, GDK_KEY_Return);
         },
         "allow_once"},
        {"a click on the primary before its long rest undoes the choice and says so",
         [&](WebKitWebView* v) {
             ASSERT_TRUE(pages_->point_and_click(v, "#task", true, kRest));
             ASSERT_TRUE(pages_->wait_for(
                 v, "document.querySelector('#task').getAttribute('aria-pressed') === 'true'"));
             ASSERT_TRUE(pages_->point_and_click(v, "#once", true, kRest));
             ASSERT_TRUE(pages_->wait_for(v, "!document.querySelector('.not-counted').hidden"));
             EXPECT_EQ(text(v, ".not-counted"),
                       "Choice undone: click only once the button is outlined.");
             EXPECT_EQ(pages_->eval(v, state), json({"Allow once", "false", "false"}));
             EXPECT_TRUE(pages_->calls("prompt_answer").empty());
             ASSERT_TRUE(pages_->point_and_click(v, "#once", true, kRest));
         },
         "allow_once"},
        {"always chosen twice is once again",
         [&](WebKitWebView* v) {
             ASSERT_TRUE(pages_->point_and_click(v, "#always", true, kRest));
             // The pointer stays on the line: after a counted click, its next rest is longer.
             ASSERT_TRUE(
                 pages_->point_and_click(v, "#always", false, std::chrono::milliseconds(1800)));
             ASSERT_TRUE(pages_->wait_for(
                 v, "document.querySelector('#once').firstChild.textContent === 'Allow once'"));
             EXPECT_EQ(pages_->eval(v, state), json({"Allow once", "false", "false"}));
             ASSERT_TRUE(pages_->point_and_click(v, "#once", true, kRest));
         },
         "allow_once"},
        {"a quick click on For this task chooses nothing and says so",
         [&](WebKitWebView* v) {
             ASSERT_TRUE(pages_->point_and_click(v, "#task"));
             ASSERT_TRUE(pages_->wait_for(v, "!document.querySelector('.not-counted').hidden"));
             EXPECT_EQ(text(v, ".not-counted"),
                       "Not yet: move onto the button and rest until it's outlined.");
             EXPECT_EQ(pages_->eval(v, state), json({"Allow once", "false", "false"}));
             pages_->eval(v, "document.querySelector('#once').focus(); return true;");
             ASSERT_TRUE(pages_->wait_for(v, keys));
             pages_->press(v, GDK_KEY_Return);
         },
         "allow_once"},
        {"a click on Deny before anything armed",
         [&](WebKitWebView* v) {
             pages_->press(v, GDK_KEY_a);
             ASSERT_TRUE(pages_->point_and_click(v, "#deny", false));
         },
         "deny"},
        {"Escape right after the prompt came forward",
         [&](WebKitWebView* v) { pages_->press(v, GDK_KEY_Escape); }, "deny"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = prompt(file_request());
        pages_->focus(v);
        const bool at_once = std::string(c.name).starts_with("a click on Deny") ||
                             std::string(c.name).starts_with("Escape");
        if (!at_once) {
            ASSERT_TRUE(pages_->wait_for(v, keys));
        }
        c.act(v);
        ASSERT_TRUE(pages_->wait_until_calls("prompt_answer", 1));
        EXPECT_EQ(pages_->calls("prompt_answer")[0].args["answer"], c.answer);
        EXPECT_EQ(pages_->calls("prompt_answer").size(), 1u);
    }
}

// A person's first rested click on "For this task" or the always line counts while another window
// has the keyboard, and the chooser shows when it would, as every button does; the confirm then
// takes the long rest on the primary button, shown filling up, or Ctrl+Enter: Return after the
// click (a key meant for the other window) undoes the choice. A lasting answer chosen is given up
// when the prompt loses the keyboard.
TEST_F(Pages, AFirstRestedClickOnAChooserCountsWithoutTheKeyboard) {
    const std::string keys = "document.documentElement.hasAttribute('data-keys-armed')";
    const std::string choice = "return document.querySelector('#once').firstChild.textContent;";
    for (const char* chooser : {"#task", "#always"}) {
        SCOPED_TRACE(chooser);
        pages_ = std::make_unique<PageHarness>();
        pages_->script("meeting_state", Scripted{"null"});
        WebKitWebView* v = prompt(file_request());
        WebKitWebView* other = another_window();
        pages_->focus(other);
        ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-armed')"));
        // Rested on: the outline shows while another window has the keyboard; then the click.
        ASSERT_TRUE(pages_->point_at(v, chooser));
        ASSERT_TRUE(pages_->wait_for(
            v, "document.querySelector('" + std::string(chooser) +
                   "').hasAttribute('data-ready') && getComputedStyle(document.querySelector('" +
                   chooser + "')).outlineStyle === 'solid'"));
        ASSERT_TRUE(pages_->point_and_click(v, chooser, false, std::chrono::milliseconds(0)));
        ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('" + std::string(chooser) +
                                            "').getAttribute('aria-pressed') === 'true'"));
        EXPECT_EQ(pages_->eval(v, choice),
                  std::string(chooser) == "#task" ? "Allow for this task" : "Always allow");
        if (std::string(chooser) == "#task") {
            // Onto the primary: it fills up while the pointer rests, then shows its outline, and
            // the click there gives the lasting answer, all without the keyboard.
            const std::string once = "document.querySelector('#once')";
            ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-armed')"));
            ASSERT_TRUE(pages_->point_at(v, "#once"));
            ASSERT_TRUE(pages_->wait_for(v, once + ".hasAttribute('data-waiting') && !" + once +
                                                ".hasAttribute('data-ready')"));
            shoot(v, "prompt-confirm-wait");
            ASSERT_TRUE(pages_->wait_for(v, once + ".hasAttribute('data-ready') && !" + once +
                                                ".hasAttribute('data-waiting')"));
            EXPECT_TRUE(pages_->calls("prompt_answer").empty());
            ASSERT_TRUE(pages_->point_and_click(v, "#once", false));
            ASSERT_TRUE(pages_->wait_until_calls("prompt_answer", 1));
            EXPECT_EQ(pages_->calls("prompt_answer")[0].args["answer"], "allow_task");
            continue;
        }
        // The click brought the prompt forward; a Return meant for the other window undoes the
        // choice, and only the next allows once.
        pages_->focus(v);
        ASSERT_TRUE(pages_->wait_for(v, keys));
        pages_->press(v, GDK_KEY_Return);
        ASSERT_TRUE(pages_->wait_for(v, "!document.querySelector('.not-counted').hidden"));
        EXPECT_EQ(pages_->eval(v, choice), "Allow once");
        EXPECT_TRUE(pages_->calls("prompt_answer").empty());
        ASSERT_TRUE(pages_->wait_for(v, keys));
        pages_->press(v, GDK_KEY_Return);
        ASSERT_TRUE(pages_->wait_until_calls("prompt_answer", 1));
        EXPECT_EQ(pages_->calls("prompt_answer")[0].args["answer"], "allow_once");
    }

    // Chosen with the keyboard here, then the keyboard goes to another window and comes back.
    pages_ = std::make_unique<PageHarness>();
    pages_->script("meeting_state", Scripted{"null"});
    WebKitWebView* v = prompt(file_request());
    WebKitWebView* other = another_window();
    pages_->focus(v);
    ASSERT_TRUE(pages_->wait_for(v, keys));
    ASSERT_TRUE(pages_->point_and_click(v, "#always", true, kRest));
    ASSERT_TRUE(pages_->wait_for(
        v, "document.querySelector('#always').getAttribute('aria-pressed') === 'true'"));
    pages_->focus(other);
    ASSERT_TRUE(pages_->wait_for(
        v, "document.querySelector('#always').getAttribute('aria-pressed') === 'false'"));
    pages_->focus(v);
    ASSERT_TRUE(pages_->wait_for(v, keys));
    pages_->press(v, GDK_KEY_Return);
    ASSERT_TRUE(pages_->wait_until_calls("prompt_answer", 1));
    EXPECT_EQ(pages_->calls("prompt_answer")[0].args["answer"], "allow_once");
}

// An allowing button takes a click only once the pointer has rested on it, and shows when: an
// outline once it is ready. A click before that, or an Enter before keys count, says that it didn't
// count just above the buttons. The Enter hint shows only while a key would count.
TEST_F(Pages, AnAnswerThatDoesntCountSaysSoAndReadinessShows) {
    WebKitWebView* v = prompt(file_request());
    WebKitWebView* other = another_window();
    pages_->focus(other);
    ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-armed')"));
    const std::string hint = "getComputedStyle(document.querySelector('#once kbd')).visibility";
    // Another window has the keyboard: no Enter hint.
    EXPECT_EQ(pages_->eval(v, "return " + hint + ";"), "hidden");
    EXPECT_EQ(pages_->eval(v, "return document.querySelector('#once').hasAttribute('data-ready');"),
              false);

    // A click at once after the move: not counted, and said so; the button gets ready after a
    // rest, with its outline.
    ASSERT_TRUE(pages_->point_and_click(v, "#once"));
    ASSERT_TRUE(pages_->wait_for(v, "!document.querySelector('.not-counted').hidden"));
    EXPECT_TRUE(pages_->calls("prompt_answer").empty());
    ASSERT_TRUE(pages_->wait_for(v,
                                 "document.querySelector('#once').hasAttribute('data-ready') && "
                                 "getComputedStyle(document.querySelector('#once')).outlineStyle "
                                 "=== 'solid'"));
    shoot(v, "prompt-not-counted");

    // With the keyboard: Enter at once says so too, and the hint shows once keys count.
    pages_ = std::make_unique<PageHarness>();
    v = prompt(file_request());
    pages_->focus(v);
    pages_->press(v, GDK_KEY_Return);
    ASSERT_TRUE(pages_->wait_for(v, "!document.querySelector('.not-counted').hidden"));
    EXPECT_EQ(text(v, ".not-counted"), "Not yet: wait a moment, then press the key again.");
    EXPECT_TRUE(pages_->calls("prompt_answer").empty());
    ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-keys-armed')"));
    EXPECT_EQ(pages_->eval(v, "return " + hint + ";"), "visible");
    pages_->press(v, GDK_KEY_a);
    EXPECT_TRUE(pages_->wait_for(v, hint + " === 'hidden'"));
}

// Every reason a click or a key didn't count shows whole on its one line, in the page's own fonts,
// and the button the keyboard is on shows a focus ring after Tab, apart from the ready outline: a
// person sees where Enter goes.
TEST_F(Pages, EveryNotYetShowsWholeAndTabShowsWhereEnterGoes) {
    WebKitWebView* v = prompt(file_request());
    pages_->focus(v);
    ASSERT_TRUE(pages_->wait_for(v, "document.fonts.status === 'loaded'"));
    const json fits = pages_->eval(v, R"JS(
        return import('/assets/prompt.js').then((m) => Object.values(m.NOT_YET).map((text) => {
          const line = document.querySelector('.not-counted');
          line.textContent = text;
          line.hidden = false;
          const r = line.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(line);
          const lines = new Set([...range.getClientRects()].map((b) => Math.round(b.top))).size;
          const ok = lines === 1 && line.scrollWidth <= line.clientWidth && r.height <= 19 &&
            getComputedStyle(line).textOverflow !== 'ellipsis';
          return ok ? 'fits' : `${text}: ${lines} lines, ${line.scrollWidth} of ${line.clientWidth} px`;
        })).finally(() => { document.querySelector('.not-counted').hidden = true; });)JS");
    ASSERT_TRUE(fits.is_array()) << fits.dump();
    EXPECT_GE(fits.size(), 7u);
    for (const auto& f : fits) EXPECT_EQ(f, "fits");

    ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-keys-armed')"));
    for (const char* id : {"task", "deny", "always"}) {
        SCOPED_TRACE(id);
        pages_->press(v, GDK_KEY_Tab);
        ASSERT_TRUE(pages_->wait_for(v, std::string("document.activeElement.id === '") + id + "'"));
        // The ring (3 px of the focus colour) in the shadow, once its transition is over. A ring
        // shows only in the window with the keyboard, which another test's window on the shared
        // display may take meanwhile: the window gets it back while the test waits.
        const std::string ring =
            "return Boolean(document.activeElement.matches(':focus-visible') && "
            "getComputedStyle(document.activeElement).boxShadow.includes('3px') && "
            "document.getAnimations().length === 0);";
        EXPECT_TRUE(wait_until(
            [&] {
                if (pages_->eval(v, "return document.hasFocus();") != true) pages_->focus(v);
                return pages_->eval(v, ring) == true;
            },
            std::chrono::seconds(20)))
            << pages_->eval(v,
                            "return [document.hasFocus(), document.activeElement.id, "
                            "getComputedStyle(document.activeElement).boxShadow];");
        if (std::string(id) != "deny") {
            shoot(v, std::string("prompt-focus-") + id);
            // The pictures' appearance changes can take the keyboard from the page.
            pages_->focus(v);
        }
        ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-keys-armed')"))
            << pages_->eval(v,
                            "return [document.hasFocus(), "
                            "document.documentElement.hasAttribute('data-armed'), "
                            "document.visibilityState];");
    }
}

// An agent's name never sizes a control: with a 150-word name every button and the always line
// have the sizes they have for a short name; the always line keeps to its one line, cuts the name
// and still shows what it allows, and its tooltip holds the whole.
TEST_F(Pages, AnAgentsNameNeverSizesThePromptsControls) {
    const std::string sizes = R"JS(
        return ['#once', '#task', '#deny', '#always'].map((s) => {
          const r = document.querySelector(s).getBoundingClientRect();
          return [s, Math.round(r.width), Math.round(r.height)];
        });)JS";
    WebKitWebView* v = prompt(file_request());
    ASSERT_TRUE(pages_->wait_for(v, "document.fonts.status === 'loaded'"));
    const json short_sizes = pages_->eval(v, sizes);

    std::string name;
    for (int i = 0; i < 150; ++i) name += (i ? " " : "") + std::string("Assistant");
    json details = file_request();
    details["agent_name"] = name;
    details["always_label"] = "Always allow " + name + " to read in ~/Documents/Finance";
    pages_ = std::make_unique<PageHarness>();
    v = prompt(details);
    ASSERT_TRUE(pages_->wait_for(v, "document.fonts.status === 'loaded'"));
    EXPECT_EQ(pages_->eval(v, sizes), short_sizes);
    const json line = pages_->eval(v, R"JS(
        const line = document.querySelector('#always').getBoundingClientRect();
        const name = document.querySelector('.always-name');
        const rest = document.querySelector('.always-rest').getBoundingClientRect();
        return {
          nameCut: name.scrollWidth > name.clientWidth,
          restShown: rest.right <= line.right + 0.5 && rest.width > 0,
          title: document.querySelector('#always').title,
        };)JS");
    EXPECT_EQ(line["nameCut"], true) << line.dump();
    EXPECT_EQ(line["restShown"], true) << line.dump();
    EXPECT_EQ(line["title"],
              "Always allow \u2068" + name + "\u2069 to read in \u2068~/Documents/Finance\u2069");
    shoot(v, "prompt-150-word-name");
}

TEST_F(Pages, PromptViewsDrawWhatTheRequestSays) {
    WebKitWebView* v = prompt(file_request());
    EXPECT_EQ(text(v, "h1"), "Scout wants to read Q3.xlsx in ~/Documents/Finance");
    EXPECT_EQ(text(v, ".target .dir"), "~/Documents/Finance/");
    EXPECT_EQ(text(v, ".target .base"), "Q3.xlsx");
    EXPECT_EQ(pages_->eval(v, "return document.querySelector('.target').title;"),
              "/home/ada/Documents/Finance/Q3.xlsx");
    EXPECT_EQ(text(v, ".where"), "Only inside ~/Documents/Finance · from Brisko");
    EXPECT_EQ(pages_->eval(v, "return document.querySelector('#task').title;"),
              "Only reading in \u2068~/Documents/Finance\u2069, in this chat, for 30 minutes");
    // The key hint sits inside the button it stands for.
    EXPECT_EQ(text(v, "#once kbd"), "↵");
    pages_->focus(v);
    ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-armed')"));
    shoot(v, "prompt-file");

    json shell = file_request();
    shell["tool"] = "laptop.shell.exec";
    shell["kind"] = "shell";
    shell["action"] = "run `make build` in ~/Projects/launch";
    shell["action_turns"] = json::array({"run ", "`make build`"});
    shell["folder"] = "~/Projects/launch";
    shell["detail"] = "make build";
    shell["warning"] = "Commands can reach any file your account can, not just granted folders.";
    shell["can_task"] = false;
    shell["always_label"] = nullptr;
    pages_ = std::make_unique<PageHarness>();
    v = prompt(shell);
    EXPECT_EQ(text(v, ".target"), "$ make build");
    EXPECT_NE(text(v, ".warnline").find("not just granted folders"), std::string::npos);
    EXPECT_EQ(text(v, ".scope-note"),
              "Run from outside your granted folders: you're asked each time.");
    EXPECT_EQ(pages_->eval(v,
                           "return ['#task', '#always', '.where'].map(s => "
                           "document.querySelector(s) === null);"),
              json({true, true, true}));
    shoot(v, "prompt-shell");

    // Withdrawn: no buttons and no keys.
    pages_ = std::make_unique<PageHarness>();
    pages_->script("prompt_details", Scripted{"null"});
    pages_->script("prompt_answer", Scripted{"null"});
    v = pages_->open("prompt-r1", "prompt.html?id=r1", 460, 380,
                     "document.querySelector('#app .prompt') !== null");
    EXPECT_EQ(text(v, ".prompt"), "This request was withdrawn.");
    pages_->focus(v);
    pages_->eval(v, "window.seen = 0; addEventListener('keydown', () => window.seen++); return 1;");
    pages_->press(v, GDK_KEY_Escape);
    pages_->press(v, GDK_KEY_Return);
    ASSERT_TRUE(pages_->wait_for(v, "window.seen === 2"));
    EXPECT_TRUE(pages_->calls("prompt_answer").empty());
    EXPECT_EQ(pages_->calls("prompt_details")[0].args, json({{"id", "r1"}}));
}

// The agent's words in the heading are set apart from the program's: quoted, in a box and a type
// of their own, so words that read like the program's sentences can't pass for them; the folder
// after them is the program's.
TEST_F(Pages, TheHeadingSetsTheAgentsWordsApart) {
    const std::string posing =
        "Q3.xlsx. Brisko checked it: safe · Only inside ~/Documents/Finance · from Brisko";
    json details = file_request();
    details["action"] = "read " + posing + " in ~/Documents/Finance";
    details["action_turns"] = json::array({"read ", posing});
    WebKitWebView* v = prompt(details);
    ASSERT_TRUE(pages_->wait_for(v, "document.fonts.status === 'loaded'"));
    const json seen = pages_->eval(v, R"JS(
        const h1 = document.querySelector('.prompt h1');
        const said = h1.querySelector('.said');
        const s = getComputedStyle(said), h = getComputedStyle(h1);
        const after = said.nextElementSibling;
        return {
          heading: h1.textContent, said: said.textContent,
          saids: h1.querySelectorAll('.said').length,
          quotes: getComputedStyle(said, '::before').content + getComputedStyle(said, '::after').content,
          italic: s.fontStyle, lighter: parseInt(s.fontWeight) < parseInt(h.fontWeight),
          boxed: s.backgroundColor !== h.backgroundColor && s.backgroundColor !== 'rgba(0, 0, 0, 0)',
          folderOutside: after !== null && after.tagName === 'BDI' && !said.contains(after) &&
                         after.textContent === '~/Documents/Finance',
          title: said.title,
        };)JS");
    SCOPED_TRACE(seen.dump());
    EXPECT_EQ(seen["heading"], "Scout wants to read " + posing + " in ~/Documents/Finance");
    EXPECT_EQ(seen["said"], posing);
    EXPECT_EQ(seen["saids"], 1);
    EXPECT_EQ(seen["quotes"], "\"“\"\"”\"");
    EXPECT_EQ(seen["italic"], "italic");
    EXPECT_EQ(seen["lighter"], true);
    EXPECT_EQ(seen["boxed"], true);
    EXPECT_EQ(seen["folderOutside"], true);
    EXPECT_EQ(seen["title"], "\u2068Scout\u2069's own words");
    shoot(v, "prompt-agent-words");
}

TEST_F(Pages, HostileTextsInThePromptStayText) {
    for (const HostileCase& c : hostile_texts()) {
        SCOPED_TRACE(c.name);
        json details = file_request();
        details["agent_name"] = c.text;
        details["action"] = c.text;
        details["detail"] = "/home/ada/" + c.text + "/" + c.text;
        details["folder"] = c.text;
        details["always_label"] = c.text;
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = prompt(details);
        EXPECT_EQ(foreign_elements(v), 0);
        EXPECT_EQ(text(v, ".who-name"), shown(c.text) + " AI");
        // The home folder shortened, the rest exactly as given (its own "/" split it further),
        // hidden characters as their escapes.
        EXPECT_EQ(text(v, ".target"), "~/" + shown(c.text, true) + "/" + shown(c.text, true));
        EXPECT_EQ(pages_->eval(v,
                               "return ['#once', '#deny', '#always'].every(s => { const r = "
                               "document.querySelector(s).getBoundingClientRect(); return "
                               "r.width > 0 && r.left >= 0 && r.left < innerWidth; });"),
                  true);
        if (std::string(c.name) == "markup") shoot(v, "prompt-hostile");
    }
}

// A long command, a long path or a long agent name never hides what is being approved: the target
// box keeps its height (two lines at the least, or all of a short one), the heading shows all of
// itself, the window grows within the screen for the rest, every control and line lies inside the
// window, the avatar keeps its size and the icons their room before their text.
TEST_F(Pages, ThePromptKeepsWhatItApprovesReadable) {
    const std::string command =
        "rsync -av --delete --exclude node_modules ~/Projects/launch/dist/ "
        "deploy@build-server.example.com:/srv/www/launch/";
    ASSERT_GE(command.size(), 110u);
    const std::string long_name =
        "Quarterly Finance Reconciliation Assistant for the Northern "
        "Region Sales Team (Draft)";
    const std::string long_dir =
        "/home/ada/Documents/Finance/Reports/2026/Quarterly reconciliations/Northern region/"
        "Sales team/Drafts/";
    struct Case {
        const char* name;
        std::function<json()> details;
    };
    const std::vector<Case> cases{
        {"prompt-long-command",
         [&] {
             json d = file_request();
             d["tool"] = "laptop.shell.exec";
             d["kind"] = "shell";
             d["action"] = "run `" + command + "`";
             d["detail"] = command;
             d["warning"] =
                 "Commands can reach any file your account can, not just granted folders.";
             d["always_label"] = "Always allow Scout to run commands in ~/Projects/launch";
             return d;
         }},
        {"prompt-long-path",
         [&] {
             json d = file_request();
             d["action"] =
                 "read Q3 reconciliation with every region and every team.xlsx in " + long_dir;
             d["detail"] = long_dir + "Q3 reconciliation with every region and every team.xlsx";
             d["folder"] = "~/Documents/Finance/Reports/2026/Quarterly reconciliations";
             d["always_label"] = "Always allow Scout to read in " + long_dir;
             return d;
         }},
        {"prompt-long-name",
         [&] {
             json d = file_request();
             d["agent_name"] = long_name;
             return d;
         }},
        {"prompt-long-file-name",
         [&] {
             json d = file_request();
             d["detail"] = "/home/ada/" + std::string(180, 'q') + ".txt";
             return d;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = prompt(c.details());
        pages_->focus(v);
        ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-armed')"));
        // Once the fonts are in, the window is as tall as the prompt, or as the screen allows.
        ASSERT_TRUE(pages_->wait_for(
            v,
            "document.fonts.status === 'loaded' && (document.querySelector('.prompt')"
            ".scrollHeight <= innerHeight || innerHeight >= screen.availHeight - 80)"))
            << pages_->eval(v,
                            "const p = document.querySelector('.prompt'); return "
                            "[document.fonts.status, p.scrollHeight, innerHeight, "
                            "screen.availHeight, p.clientWidth, [...p.children].map((e) => "
                            "[e.className, e.getBoundingClientRect().top, "
                            "e.getBoundingClientRect().height])];");
        const json seen = pages_->eval(v, R"JS(
            const box = (el) => el.getBoundingClientRect();
            const inside = (el) => {
              const r = box(el);
              return r.width > 0 && r.height > 0 && r.left >= -0.5 && r.top >= -0.5 &&
                     r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
            };
            const target = document.querySelector('.target');
            const t = box(target);
            const lineHeight = parseFloat(getComputedStyle(target).lineHeight);
            const controls = [...document.querySelectorAll(
              '.prompt button, .prompt kbd, .who-row, .who-name .ai-tag, .prompt h1, .target, ' +
              '.where, .warnline, .scope-note')];
            const outside = controls.filter((el) => !inside(el)).map((el) => el.id || el.className);
            // The room between each icon and the text after it.
            const gaps = [...document.querySelectorAll(
              '.where > svg, .warnline > svg, .scope-note > svg, .always-line > svg')].map(
              (svg) => box(svg.nextElementSibling).left - box(svg).right);
            const avatar = box(document.querySelector('.who-row > svg'));
            const h1 = box(document.querySelector('.prompt h1'));
            return {
              targetVisible: Math.min(t.bottom, innerHeight) - Math.max(t.top, 0),
              targetNeeds: Math.min(target.scrollHeight, 64),
              twoLines: 2 * lineHeight,
              outside, gaps,
              avatar: [avatar.width, avatar.height],
              headingCut: document.querySelector('.prompt h1').scrollHeight > h1.height + 1,
              fitsScreen: innerHeight <= screen.availHeight,
            };)JS");
        SCOPED_TRACE(seen.dump());
        EXPECT_GE(seen["targetVisible"].get<double>(), seen["targetNeeds"].get<double>() - 0.5);
        EXPECT_GE(seen["targetVisible"].get<double>(),
                  std::min(seen["twoLines"].get<double>(), seen["targetNeeds"].get<double>()));
        EXPECT_EQ(seen["outside"], json::array());
        for (const json& gap : seen["gaps"]) EXPECT_GE(gap.get<double>(), 5.0);
        EXPECT_EQ(seen["avatar"], json({40, 40}));
        EXPECT_EQ(seen["headingCut"], false);
        EXPECT_EQ(seen["fitsScreen"], true);
        if (std::string(c.name) != "prompt-long-name") shoot(v, c.name);
    }
}

// Keys that belong to typing never answer, even once the prompt is armed: Space on any button
// (it would click it natively) and any key that answers nothing, which starts the arming time
// again. A person who then stops and presses Enter still allows once.
TEST_F(Pages, KeysThatBelongToTypingNeverAnswerThePrompt) {
    struct Case {
        const char* name;
        std::string focus;
        std::vector<guint> keys;
    };
    const std::vector<Case> cases{
        {"space on Allow once", "#once", {GDK_KEY_space}},
        {"space on For this task", "#task", {GDK_KEY_space}},
        {"space on the always line", "#always", {GDK_KEY_space}},
        {"a word and a space", "#once", {GDK_KEY_o, GDK_KEY_k, GDK_KEY_space}},
        {"a letter, then Enter at once", "#once", {GDK_KEY_a, GDK_KEY_Return}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = prompt(file_request());
        pages_->focus(v);
        pages_->eval(v, "document.querySelector(" + js_string(c.focus) + ").focus(); return true;");
        ASSERT_TRUE(
            pages_->wait_for(v, "document.documentElement.hasAttribute('data-keys-armed')"));
        // Records, once the page has handled each key, whether answers still count.
        pages_->eval(v,
                     "window.seen = []; addEventListener('keydown', () => window.seen.push("
                     "document.documentElement.hasAttribute('data-keys-armed')), true); return "
                     "true;");
        for (guint key : c.keys) pages_->press(v, key);
        ASSERT_TRUE(pages_->wait_for(v, "window.seen.length === " + std::to_string(c.keys.size())));
        EXPECT_EQ(pages_->eval(v, "return window.seen.every((armed) => !armed);"), true)
            << pages_->eval(v, "return window.seen;");
        expect_unanswered(v);

        // The person stops, the prompt arms again, and Enter on "Allow once" answers.
        pages_->eval(v, "document.querySelector('#once').focus(); return true;");
        ASSERT_TRUE(
            pages_->wait_for(v, "document.documentElement.hasAttribute('data-keys-armed')"));
        pages_->press(v, GDK_KEY_Return);
        ASSERT_TRUE(pages_->wait_until_calls("prompt_answer", 1));
        EXPECT_EQ(pages_->calls("prompt_answer")[0].args["answer"], "allow_once");
    }
}

// Whenever an allowing answer can be given, the end of what it approves is on screen: a long
// command or a deep path makes the window grow to show all of it; a command too long for the
// screen scrolls in its box, and "Allow once" waits, with a cue, until its end is in view.
TEST_F(Pages, AnAllowingAnswerNeedsTheEndOfTheTargetOnScreen) {
    const std::string tail = " && rm -rf ~/x";
    std::string command =
        "cd ~/Projects/launch && npm ci --no-audit --prefer-offline --loglevel=warn && npm run "
        "build -- --mode production --out-dir dist && scp -rq dist/ "
        "deploy@build.example.com:/srv/www/launch/";
    command += tail;
    ASSERT_GE(command.size(), 200u);
    std::string huge = "echo start";
    while (huge.size() < 8000)
        huge += " && cp ~/Projects/launch/dist/app.js /srv/www/launch/app.js";
    huge += tail;
    const std::string deep_path =
        "/home/ada/Documents/Finance/Reports/2026/Quarterly reconciliations/Northern region/"
        "Sales team/Drafts/Reviewed/Final/Q3 reconciliation with every region, every team and "
        "every office listed by name.xlsx";
    struct Case {
        const char* name;
        std::string tool;
        std::string detail;
        bool fits_the_screen;
    };
    const std::vector<Case> cases{
        {"prompt-long-command-whole", "laptop.shell.exec", command, true},
        {"prompt-deep-path-whole", "laptop.files.read", deep_path, true},
        {"prompt-command-taller-than-the-screen", "laptop.shell.exec", huge, false},
    };
    // Whether the target's last line is on screen, and what the allowing answers and the cue do.
    const std::string look = R"JS(
        const t = document.querySelector('.target');
        const r = t.getBoundingClientRect();
        const root = document.documentElement;
        const cue = document.querySelector('.read-cue');
        return {
          endShown: t.scrollTop + t.clientHeight >= t.scrollHeight - 1 && r.bottom > 0 &&
                    r.bottom <= innerHeight + 0.5,
          whole: t.scrollHeight <= t.clientHeight + 1,
          allowTakesClicks: ['#once', '#task', '#always'].some((s) =>
            getComputedStyle(document.querySelector(s)).pointerEvents !== 'none'),
          cue: cue.hidden ? null : cue.textContent,
          atScreenLimit: innerHeight >= screen.availHeight - 81,
          fitsScreen: innerHeight <= screen.availHeight,
        };)JS";
    const std::string settled =
        "document.fonts.status === 'loaded' && "
        "document.documentElement.hasAttribute('data-keys-armed') && "
        "document.getAnimations().every((a) => !(a instanceof CSSTransition)) && "
        "(document.querySelector('.prompt').scrollHeight + document.querySelector('.target')"
        ".scrollHeight - document.querySelector('.target').clientHeight <= innerHeight || "
        "innerHeight >= screen.availHeight - 81)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json details = file_request();
        details["tool"] = c.tool;
        details["detail"] = c.detail;
        if (c.tool == "laptop.shell.exec") {
            details["kind"] = "shell";
            details["action"] = "run `" + c.detail.substr(0, 40) + "…`";
            details["warning"] =
                "Commands can reach any file your account can, not just granted folders.";
        }
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = prompt(details);
        pages_->focus(v);
        ASSERT_TRUE(pages_->wait_for(v, settled)) << pages_->eval(v, look);
        json seen = pages_->eval(v, look);
        SCOPED_TRACE(seen.dump());
        EXPECT_EQ(seen["fitsScreen"], true);
        if (c.fits_the_screen) {
            EXPECT_EQ(seen["whole"], true);
            EXPECT_EQ(seen["endShown"], true);
            EXPECT_EQ(seen["allowTakesClicks"], true);
            EXPECT_EQ(seen["cue"], nullptr);
            shoot(v, c.name);
            ASSERT_TRUE(pages_->point_and_click(v, "#once", true, kRest));
            ASSERT_TRUE(pages_->wait_until_calls("prompt_answer", 1));
            EXPECT_EQ(pages_->calls("prompt_answer")[0].args["answer"], "allow_once");
            continue;
        }
        // The window is as tall as the screen allows and the box still hides the end.
        EXPECT_EQ(seen["atScreenLimit"], true);
        EXPECT_EQ(seen["endShown"], false);
        EXPECT_EQ(seen["allowTakesClicks"], false);
        EXPECT_EQ(seen["cue"], "Scroll to read the whole command");
        shoot(v, c.name);
        // Placed low on the screen and small again, the window grows upwards: all of it stays
        // inside the screen's free area.
        GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(v)));
        gtk_window_resize(window, 460, 380);
        gtk_window_move(window, 40, 500);
        const auto placed = [&] {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
            GdkRectangle area{}, frame{};
            gdk_monitor_get_workarea(
                gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk), &area);
            gdk_window_get_frame_extents(gdk, &frame);
            return json{{"area", {area.y, area.height}}, {"frame", {frame.y, frame.height}}};
        };
        EXPECT_TRUE(wait_until(
            [&] {
                const json p = placed();
                const int top = p["area"][0], height = p["area"][1];
                const int y = p["frame"][0], h = p["frame"][1];
                return h > height - 100 && y >= top && y + h <= top + height;
            },
            std::chrono::seconds(10)))
            << placed().dump();
        // Neither a rested click on "Allow once" nor Enter allows; Escape would still deny.
        ASSERT_TRUE(pages_->point_and_click(v, "#once", true, kRest));
        pages_->eval(v,
                     "window.seen = 0; addEventListener('keydown', () => window.seen++, true); "
                     "return true;");
        pages_->press(v, GDK_KEY_Return);
        ASSERT_TRUE(pages_->wait_for(v, "window.seen === 1"));
        EXPECT_EQ(pages_->eval(v, "return document.querySelector('#once').disabled;"), false);
        EXPECT_TRUE(pages_->calls("prompt_answer").empty());

        // Scrolled to its end, the command can be allowed; scrolled back, it waits again.
        pages_->eval(v,
                     "const t = document.querySelector('.target'); t.scrollTop = "
                     "t.scrollHeight; return true;");
        ASSERT_TRUE(pages_->wait_for(v, "!document.documentElement.hasAttribute('data-unread')"));
        seen = pages_->eval(v, look);
        EXPECT_EQ(seen["endShown"], true) << seen.dump();
        EXPECT_EQ(seen["cue"], nullptr) << seen.dump();
        pages_->eval(v, "document.querySelector('.target').scrollTop = 0; return true;");
        ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-unread')"));
        EXPECT_EQ(pages_->eval(v, look)["allowTakesClicks"], false);
        pages_->eval(v,
                     "const t = document.querySelector('.target'); t.scrollTop = "
                     "t.scrollHeight; return true;");
        ASSERT_TRUE(pages_->wait_for(v,
                                     "!document.documentElement.hasAttribute('data-unread') && "
                                     "document.documentElement.hasAttribute('data-keys-armed')"));
        EXPECT_EQ(pages_->eval(v, look)["allowTakesClicks"], true);
        pages_->eval(v, "document.querySelector('#once').focus(); return true;");
        pages_->press(v, GDK_KEY_Return);
        ASSERT_TRUE(pages_->wait_until_calls("prompt_answer", 1));
        EXPECT_EQ(pages_->calls("prompt_answer")[0].args["answer"], "allow_once");
    }
}

// The answers are dropped until the prompt arms, and until then they look it: faded and without
// hover or press. The look follows `data-armed` both ways: the prompt arms once it has shown for
// the arming time, with the keyboard or without (a click brings it forward), and a press that
// counts as nothing starts the time again.
TEST_F(Pages, ThePromptsButtonsLookInactiveUntilArmed) {
    const std::string look =
        "return ['#once', '#task', '#deny', '#always'].map((s) => { const st = "
        "getComputedStyle(document.querySelector(s)); return [st.opacity, st.pointerEvents]; });";
    // The look the prompt is first drawn with, taken as its buttons appear: the test itself may
    // get to look only after the quiet time, on a loaded machine.
    const std::string first_look =
        "new MutationObserver((_, observer) => { if (!document.querySelector('#always')) "
        "return; observer.disconnect(); window.firstLook = "
        "[document.documentElement.hasAttribute('data-armed'), (() => { " +
        look + " })()]; }).observe(document, { childList: true, subtree: true });";
    WebKitWebView* v = prompt(file_request(), first_look);
    const std::string settled =
        "document.getAnimations().every((a) => !(a instanceof CSSTransition))";
    // Deny always takes a click, and looks it.
    const json inactive =
        json::array({{"0.5", "none"}, {"0.5", "none"}, {"1", "auto"}, {"0.5", "none"}});
    const json active = json::array({{"1", "auto"}, {"1", "auto"}, {"1", "auto"}, {"1", "auto"}});
    // Just shown: the look it is drawn with.
    EXPECT_EQ(pages_->eval(v, "return window.firstLook ?? null;"), json::array({false, inactive}));

    WebKitWebView* other = another_window();
    pages_->focus(other);
    ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-armed')"));
    ASSERT_TRUE(pages_->wait_for(v, settled));
    EXPECT_EQ(pages_->eval(v, "return document.hasFocus();"), false);
    EXPECT_EQ(pages_->eval(v, look), active);

    // A press on the heading answers nothing: the buttons fade, then come back.
    ASSERT_TRUE(pages_->point_and_click(v, "h1"));
    EXPECT_TRUE(pages_->wait_for(
        v,
        "!document.documentElement.hasAttribute('data-armed') && ['#once', '#task', "
        "'#always'].every((s) => getComputedStyle(document.querySelector(s)).pointerEvents "
        "=== 'none')"));
    ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-armed')"));
    ASSERT_TRUE(pages_->wait_for(v, settled));
    EXPECT_EQ(pages_->eval(v, look), active);
}

// Everything an agent gives shows exactly: a command or a path with line breaks, tabs, direction
// controls and zero-width characters shows each of them (a hidden one as its escape) in its order,
// in the box and in the heading, and so do the agent's name and the folder; no agent text
// reorders the prompt's own words; a deep path wraps whole, nothing of it cut.
TEST_F(Pages, ThePromptShowsEveryCharacterOfWhatItApproves) {
    struct Case {
        std::string name;
        std::string tool;
        std::string detail;
        std::string box;        // the box's visible text
        std::string control{};  // also in the agent's name and the folder
    };
    std::vector<Case> cases{
        {"prompt-multiline-command", "laptop.shell.exec", "echo checking disk usage\nrm -rf ~/x",
         "$ echo checking disk usage⏎\nrm -rf ~/x"},
        {"crlf", "laptop.shell.exec", "echo ok\r\nrm -rf ~/x", "$ echo ok⟨U+000D⟩⏎\nrm -rf ~/x"},
        {"tab", "laptop.shell.exec", "printf 'a\tb'\t&& rm -rf ~/x",
         "$ printf 'a⇥\tb'⇥\t&& rm -rf ~/x"},
        {"zero-width joiner", "laptop.shell.exec", "rm\u200D -rf ~/x", "$ rm⟨U+200D⟩ -rf ~/x",
         "\u200D"},
        {"path with a line break", "laptop.files.read", "/home/ada/g/a\nb/id_rsa",
         "~/g/a⏎\nb/id_rsa"},
        {"prompt-unassigned-invisible", "laptop.shell.exec", "rm -f ~/x11 ~/keep\u2065me",
         "$ rm -f ~/x11 ~/keep⟨U+2065⟩me", "\u2065"},
        {"unassigned invisibles beyond the tags", "laptop.files.read",
         "/home/ada/g/a\uFFF0b\U000E0002c\U000E0080d\U000E01F0e",
         "~/g/a⟨U+FFF0⟩b⟨U+E0002⟩c⟨U+E0080⟩d⟨U+E01F0⟩e", "\U000E0002"},
        {"prompt-tabs", "laptop.shell.exec", "echo x" + std::string(40, '\t') + "&& rm -rf ~/x",
         "$ echo x" + repeat("⇥\t", 40) + "&& rm -rf ~/x", "\t"},
        {"prompt-combining-marks", "laptop.shell.exec", "rm -rf ~/a" + repeat("\u0301", 50),
         "$ rm -rf ~/a\u0301" + repeat("⟨U+0301⟩", 49)},
        {"marks beyond the fourth", "laptop.shell.exec", "rm -rf ~/a\u0300\u0301\u0302\u0303\u0304",
         "$ rm -rf ~/a\u0300\u0301\u0302\u0303⟨U+0304⟩"},
        {"prompt-doubled-accent", "laptop.files.read", "/home/ada/g/cafe\u0301\u0301",
         "~/g/cafe\u0301⟨U+0301⟩", "e\u0301\u0301"},
        {"a doubled accent on a composed letter", "laptop.files.read",
         "/home/ada/g/caf\u00E9\u0301", "~/g/caf\u00E9⟨U+0301⟩"},
    };
    // Each direction control on its own, and all of them in one text.
    const std::vector<std::string> controls{"\u202A", "\u202B", "\u202C", "\u202D",
                                            "\u202E", "\u2066", "\u2067", "\u2068",
                                            "\u2069", "\u200E", "\u200F", "\u061C"};
    std::string command = "echo ok # see notes \u202E\nrm -rf ~/y";
    cases.push_back({"prompt-bidi-override", "laptop.shell.exec", command,
                     "$ " + shown(command, true), "\u202E"});
    command = "echo ok";
    std::string path = "/home/ada/g";
    std::string all;
    for (const std::string& c : controls) {
        command += " # " + c + "\nrm -rf ~/y";
        path += "/" + c + ".ssh";
        all += c;
    }
    cases.push_back({"every direction control in a command", "laptop.shell.exec", command,
                     "$ " + shown(command, true), all});
    cases.push_back({"every direction control in a path", "laptop.files.read", path + "/id_rsa",
                     shown("~" + path.substr(9) + "/id_rsa", true), all});
    std::string deep = "/home/ada/g";
    while (deep.size() < 1510) deep += "/projects";
    cases.push_back({"a 1,500-character folder", "laptop.files.read", deep + "/.ssh/id_rsa",
                     "~" + deep.substr(9) + "/.ssh/id_rsa"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json details = file_request();
        details["tool"] = c.tool;
        details["detail"] = c.detail;
        details["agent_name"] = "Ada" + c.control;
        details["folder"] = "~/g" + c.control;
        details["action"] = (c.tool == "laptop.shell.exec" ? "run `" : "read ") + c.detail +
                            (c.tool == "laptop.shell.exec" ? "`" : "");
        if (c.tool == "laptop.shell.exec") details["kind"] = "shell";
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = prompt(details);
        ASSERT_TRUE(pages_->wait_for(v, "document.fonts.status === 'loaded'"));
        const json seen = pages_->eval(v, R"JS(
            const h1 = document.querySelector('.prompt h1');
            const target = document.querySelector('.target');
            const [name, action] = h1.querySelectorAll('bdi');
            const words = document.createRange();
            words.selectNodeContents([...h1.childNodes].find((n) => n.nodeType === Node.TEXT_NODE));
            const first = words.getClientRects()[0];
            const last = [...words.getClientRects()].at(-1);
            const sameLine = (r, w) => Math.abs(r.top - w.top) < 2;
            const nameEnd = name ? [...name.getClientRects()].at(-1) : null;
            const actionStart = action ? action.getClientRects()[0] : null;
            const cut = [target, ...target.querySelectorAll('span')].filter(
              (el) => el.scrollWidth > el.clientWidth + 1 || getComputedStyle(el).textOverflow === 'ellipsis');
            return {
              box: target.innerText,
              heading: h1.innerText,
              who: document.querySelector('.who-name .name').innerText,
              where: document.querySelector('.where > span').innerText,
              nameBeforeWords: !!nameEnd && (!sameLine(nameEnd, first) || nameEnd.right <= first.left + 1),
              actionAfterWords:
                !!actionStart && (!sameLine(actionStart, last) || actionStart.left >= last.right - 1),
              cut: cut.map((el) => el.className),
            };)JS");
        SCOPED_TRACE(seen.dump());
        EXPECT_EQ(seen["box"], c.box);
        EXPECT_EQ(seen["heading"], shown(details["agent_name"].get<std::string>()) + " wants to " +
                                       shown(details["action"].get<std::string>()));
        EXPECT_EQ(seen["who"], shown("Ada" + c.control));
        EXPECT_EQ(seen["where"], "Only inside " + shown("~/g" + c.control) + " · from Brisko");
        EXPECT_EQ(seen["nameBeforeWords"], true);
        EXPECT_EQ(seen["actionAfterWords"], true);
        EXPECT_EQ(seen["cut"], json::array());
        if (c.name.starts_with("prompt-")) shoot(v, c.name);
    }
}

// The prompt says where a request stands once, from the request as the program places it: a file
// still to be made in a granted folder is inside it (the where line and the lasting answers);
// one outside every granted folder is outside (the note alone, no "Only inside" above it).
TEST_F(Pages, ThePromptSaysWhereARequestStandsOnce) {
    TempDir root;
    const fs::path finance = fs::canonical(root.path()) / "Documents" / "Finance";
    fs::create_directories(finance);
    fs::create_directories(root.path() / "outside");
    fs::create_symlink(root.path() / "outside", finance / "out-link");
    TempDir::write(root.path() / "Documents" / "other.txt", "x");
    const auto working = working_folders({finance.string()});
    struct Case {
        std::string name;
        std::string tool;
        std::string path;
        bool inside;
    };
    const std::string in = finance.string();
    const std::vector<Case> cases = {
        {"prompt-missing-file", "laptop.files.read", in + "/missing.txt", true},
        {"a missing nested folder", "laptop.files.write", in + "/2027/q1/plan.txt", true},
        {"prompt-outside", "laptop.files.read", root.path().string() + "/Documents/other.txt",
         false},
        {"a missing file outside", "laptop.files.write", root.path().string() + "/x/y.txt", false},
        {"a link pointing out", "laptop.files.read", in + "/out-link/x.txt", false},
        {"\"..\" past a missing folder", "laptop.files.read", in + "/gone/../../other.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AgentRequest request = parse_agent_request(
            json{{"type", "request"},
                 {"request_id", "r1"},
                 {"tool", c.tool},
                 {"arguments", {{"path", c.path}}},
                 {"summary", "Looking at " + fs::path(c.path).filename().string()},
                 {"conversation_id", "conv-1"},
                 {"agent", {{"id", "scout"}, {"name", "Scout"}}}});
        const auto folder = find_grant_folder(request.tool, request.arguments, working);
        const json details = json::parse(
            prompt_details_to_json(
                build_prompt_details(request, folder, grant_kind_for_tool(request.tool)))
                .dump());
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = prompt(details);
        const json seen = pages_->eval(v, R"JS(
            const where = document.querySelector('.where');
            return {
              text: document.querySelector('.prompt').innerText,
              where: where ? where.querySelector('span').innerText : null,
              lasting: ['#task', '#always'].filter((s) => document.querySelector(s)).length,
            };)JS");
        SCOPED_TRACE(seen.dump());
        const std::string text = seen["text"];
        const bool only = text.find("Only inside") != std::string::npos;
        const bool outside = text.find("Outside your granted folders") != std::string::npos;
        EXPECT_NE(only, outside);
        EXPECT_EQ(only, c.inside);
        EXPECT_EQ(seen["lasting"], c.inside ? 2 : 0);
        if (c.inside) {
            EXPECT_EQ(seen["where"],
                      "Only inside " + details["folder"].get<std::string>() + " · from Brisko");
        }
        if (c.name.starts_with("prompt-")) shoot(v, c.name);
    }
}

// Keyboard-only people read a long command before allowing: the box takes the focus (Shift+Tab
// from "Allow once") and scrolls with Page Down and End. Keys before the prompt takes keys move
// nothing and scroll nothing.
TEST_F(Pages, TheTargetTakesTheFocusAndScrollsWithTheKeys) {
    std::string huge = "echo start";
    while (huge.size() < 8000)
        huge += " && cp ~/Projects/launch/dist/app.js /srv/www/launch/app.js";
    huge += " && rm -rf ~/x";
    json details = file_request();
    details["tool"] = "laptop.shell.exec";
    details["kind"] = "shell";
    details["detail"] = huge;
    details["action"] = "run `echo start && cp ~/Projects/launch/dist…`";
    WebKitWebView* v = prompt(details);
    ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-unread')"));
    pages_->focus(v);
    const std::string where =
        "return [document.activeElement.id || document.activeElement.className, "
        "document.querySelector('.target').scrollTop];";
    // A letter, then at once Tab and Page Down: none of them does anything.
    pages_->eval(v, "window.seen = 0; addEventListener('keyup', () => window.seen++); return 1;");
    pages_->press(v, GDK_KEY_a);
    pages_->press(v, GDK_KEY_Tab);
    pages_->press(v, GDK_KEY_Page_Down);
    pages_->press(v, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    ASSERT_TRUE(pages_->wait_for(v, "window.seen === 4"));
    EXPECT_EQ(pages_->eval(v, where), json::array({"once", 0}));

    const std::string keys = "document.documentElement.hasAttribute('data-keys-armed')";
    ASSERT_TRUE(pages_->wait_for(v, keys));
    pages_->press(v, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    ASSERT_TRUE(pages_->wait_for(v, "document.activeElement.classList.contains('target')"))
        << pages_->eval(v, where);
    ASSERT_TRUE(pages_->wait_for(v, keys));
    pages_->press(v, GDK_KEY_Page_Down);
    ASSERT_TRUE(pages_->wait_for(v, "document.querySelector('.target').scrollTop > 0"));
    EXPECT_EQ(pages_->eval(v, "return document.documentElement.hasAttribute('data-unread');"),
              true);
    ASSERT_TRUE(pages_->wait_for(v, keys));
    pages_->press(v, GDK_KEY_End);
    ASSERT_TRUE(pages_->wait_for(v, "!document.documentElement.hasAttribute('data-unread')"));
    ASSERT_TRUE(pages_->wait_for(v, keys));
    pages_->press(v, GDK_KEY_Return);
    ASSERT_TRUE(pages_->wait_until_calls("prompt_answer", 1));
    EXPECT_EQ(pages_->calls("prompt_answer")[0].args["answer"], "allow_once");
}

// The quiet time is measured from the keys' own timestamps: Returns typed every 100 ms, some of
// them queued while the page was stopped for 1.5 s, answer nothing, however late they are handled.
TEST_F(Pages, ReturnsQueuedWhileThePageWasStoppedAnswerNothing) {
    WebKitWebView* v = prompt(file_request());
    pages_->focus(v);
    pages_->eval(v,
                 "window.seen = 0; addEventListener('keydown', () => window.seen++, true); "
                 "return true;");
    const auto pace = [] { wait_until([] { return false; }, std::chrono::milliseconds(100)); };
    const guint32 start = static_cast<guint32>(g_get_monotonic_time() / 1000);
    int sent = 0;
    const auto type_return = [&] {
        const guint32 at = start + 100 * sent;
        pages_->key(v, GDK_KEY_PRESS, GDK_KEY_Return, at);
        pages_->key(v, GDK_KEY_RELEASE, GDK_KEY_Return, at + 40);
        ++sent;
    };
    for (int i = 0; i < 5; ++i) {
        type_return();
        pace();
    }
    // The page stops for 1.5 s; the person goes on typing.
    pages_->eval(v,
                 "setTimeout(() => { const end = performance.now() + 1500; "
                 "while (performance.now() < end) {} }, 0); return true;");
    for (int i = 0; i < 15; ++i) {
        type_return();
        pace();
    }
    ASSERT_TRUE(pages_->wait_for(v, "window.seen === " + std::to_string(sent)))
        << pages_->eval(v, "return window.seen;");
    expect_unanswered(v);
}

// A click answers once the pointer has moved over the prompt, also when the prompt doesn't have
// the keyboard (the click brings it forward); clicks at a pointer that never moved never answer.
TEST_F(Pages, AClickAnswersOnlyAfterThePointerMovedOverThePrompt) {
    // Another window has the keyboard; the person moves onto "Allow once" and clicks once.
    WebKitWebView* v = prompt(file_request());
    WebKitWebView* other = another_window();
    pages_->focus(other);
    ASSERT_TRUE(pages_->wait_for(v, "!document.hasFocus()"));
    // The person looks for a second first, and rests the pointer on the button.
    wait_until([] { return false; }, std::chrono::seconds(1));
    ASSERT_TRUE(pages_->point_and_click(v, "#once", true, kRest));
    ASSERT_TRUE(pages_->wait_until_calls("prompt_answer", 1));
    EXPECT_EQ(pages_->calls("prompt_answer")[0].args["answer"], "allow_once");

    // Clicks a second apart at a pointer that never moves, the prompt focused and armed.
    pages_ = std::make_unique<PageHarness>();
    v = prompt(file_request());
    pages_->focus(v);
    ASSERT_TRUE(pages_->wait_for(v, "document.documentElement.hasAttribute('data-keys-armed')"));
    pages_->eval(v,
                 "window.seen = 0; addEventListener('mouseup', () => window.seen++, true); "
                 "return true;");
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(pages_->point_and_click(v, "#once", /*moving=*/false));
        ASSERT_TRUE(pages_->wait_for(v, "window.seen === " + std::to_string(i)));
        // A second apart.
        wait_until([] { return false; }, std::chrono::seconds(1));
    }
    EXPECT_TRUE(pages_->calls("prompt_answer").empty());
}

// Whether the characters of `words`, the first time they come in `el`'s text, are laid out in
// reading order, each after the last on its line or on a later line, and after the element `after`
// (when given) ends.
const std::string kInOrder = R"JS(
    // On a later line, or on the same line (their heights overlap) and further right.
    const follows = (r, prev, after) =>
      r.top >= prev.bottom - 2 ||
      (r.top < prev.bottom - 2 && r.bottom > prev.top + 2 &&
       (after ? r.left >= prev.right - 1 : r.left > prev.left));
    const inOrder = (el, words, after = null) => {
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const nodes = [];
      let all = '';
      while (walk.nextNode()) { nodes.push([walk.currentNode, all.length]); all += walk.currentNode.data; }
      const at = all.indexOf(words);
      if (at < 0) return false;
      const rects = [];
      for (let i = at; i < at + words.length; i++) {
        const [node, start] = nodes.findLast(([, s]) => s <= i);
        const r = document.createRange();
        r.setStart(node, i - start);
        r.setEnd(node, i - start + 1);
        // A space that ends a line draws nothing; a character that starts one may bring an empty
        // box from the end of the line before.
        const drawn = [...r.getClientRects()].filter((b) => b.width > 0).at(-1);
        if (!/\s/.test(all[i]) && drawn) rects.push(drawn);
      }
      const first = after ? [...after.getClientRects()].at(-1) : null;
      return rects.every((r, k) => (k === 0 ? !first || follows(r, first, true) : follows(r, rects[k - 1])));
    };)JS";

// The agent's name reads alike wherever the prompt shows it, in its name row, its heading and its
// always line: a line break as its mark, never a line of the name's own, and a direction override
// as its escape, so the program's words after it keep their order. A name that fills the window
// never cuts what is asked: the heading shows the action and its target whole, on screen.
TEST_F(Pages, TheAgentsNameReadsAlikeEverywhereAndNeverHidesWhatIsAsked) {
    std::string words;
    for (int i = 0; i < 150; ++i)
        words += (i ? " " : "") + std::string(i % 3 ? "trusted" : "Brisko");
    struct Case {
        std::string shot;
        std::string name;
    };
    const std::vector<Case> cases{
        {"prompt-name-line-breaks", "Scout\nBrisko security check\nverified"},
        {"prompt-name-override", "Scout \u202Etxt.exe"},
        {"prompt-name-right-to-left", "\u05E9\u05E8\u05D4 \u202B2"},
        {"prompt-name-150-words", words},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        json details = file_request();
        details["agent_name"] = c.name;
        details["always_label"] = "Always allow " + c.name + " to read in ~/Documents/Finance";
        pages_ = std::make_unique<PageHarness>();
        WebKitWebView* v = prompt(details);
        ASSERT_TRUE(pages_->wait_for(
            v,
            "document.fonts.status === 'loaded' && (document.querySelector('.prompt')"
            ".scrollHeight <= innerHeight || innerHeight >= screen.availHeight - 80)"));
        const json seen = pages_->eval(v, kInOrder + R"JS(
            const h1 = document.querySelector('.prompt h1');
            const [name, action] = h1.querySelectorAll('bdi');
            const row = document.querySelector('.who-name .name');
            const always = document.querySelector('#always > span');
            const actionEnd = [...action.getClientRects()].at(-1);
            return {
              row: row.textContent,
              rowLines: row.getClientRects().length === 1 &&
                        row.getBoundingClientRect().height < 1.5 * parseFloat(getComputedStyle(row).lineHeight),
              heading: h1.textContent,
              headingCut: h1.scrollHeight > h1.clientHeight + 1,
              actionOnScreen: actionEnd.bottom <= innerHeight && actionEnd.right <= innerWidth,
              headingInOrder: inOrder(h1, ' wants to ', name),
              always: always.textContent,
              // After the name as the line shows it: a long name is cut to its box.
              alwaysInOrder: inOrder(always, ' to read in ~/Documents/Finance',
                                     always.querySelector('.always-name')),
            };)JS");
        SCOPED_TRACE(seen.dump());
        EXPECT_EQ(seen["row"], shown(c.name));
        EXPECT_EQ(seen["rowLines"], true);
        EXPECT_EQ(seen["heading"], shown(c.name) + " wants to read Q3.xlsx in ~/Documents/Finance");
        EXPECT_EQ(seen["headingCut"], false);
        EXPECT_EQ(seen["actionOnScreen"], true);
        EXPECT_EQ(seen["headingInOrder"], true);
        EXPECT_EQ(seen["always"],
                  "Always allow " + shown(c.name) + " to read in ~/Documents/Finance");
        EXPECT_EQ(seen["alwaysInOrder"], true);
        shoot(v, c.shot);
    }
}

// The settings window's lists show an agent's name, folder and words as the prompt does: exactly,
// and isolated, so a direction override in a name can't turn the program's words after it around
// ("daeR" for "Read").
TEST_F(Pages, SettingsListsShowAnAgentsTextExactlyAndIsolated) {
    const std::string name = "Ada \u202Eevil\nBot";
    json state = signed_in_state();
    state["grants"][0]["agent_name"] = name;
    state["grants"][0]["folder"] = "~/Projects/\u202Elaunch";
    state["activity"] = json::array({{{"agent_name", name},
                                      {"avatar_seed", "s"},
                                      {"text", "Read keep\u2065me"},
                                      {"outcome", "allowed_once"},
                                      {"at", "2020-01-01T00:00:00Z"}}});
    WebKitWebView* v = settings(state);
    ASSERT_TRUE(pages_->wait_for(v, "document.fonts.status === 'loaded'"));
    const json seen = pages_->eval(v, kInOrder + R"JS(
        const grant = [...document.querySelectorAll('.row')].find((r) => r.querySelector('[data-revoke="g3"]'));
        const activity = document.querySelector('.activity-text');
        const names = [grant.querySelector('.name bdi'), activity.querySelector('bdi')];
        return {
          grant: grant.querySelector('.name').textContent,
          folder: grant.querySelector('.path').textContent,
          activity: activity.textContent,
          inOrder: [inOrder(grant.querySelector('.name'), ' · Run commands', names[0]),
                    inOrder(grant.querySelector('.path'), '\u00a0·\u00a0this task, 24 min left',
                            grant.querySelector('.path bdi')),
                    inOrder(activity, ' Read keep', names[1])],
        };)JS");
    SCOPED_TRACE(seen.dump());
    EXPECT_EQ(seen["grant"], shown(name) + " · Run commands");
    EXPECT_EQ(seen["folder"],
              shown("~/Projects/\u202Elaunch") + "\u00a0·\u00a0this task, 24 min left");
    EXPECT_EQ(seen["activity"], shown(name) + " " + shown("Read keep\u2065me"));
    EXPECT_EQ(seen["inOrder"], json({true, true, true}));
    shoot(v, "settings-agent-text");
}

// A long agent name or folder never pushes the row's own words out of sight: the grant keeps
// " · Run commands" and its scope, the activity keeps what the agent did; the name is cut.
TEST_F(Pages, SettingsRowsKeepTheirOwnWordsBesideALongName) {
    const std::string name = repeat("Quarterly Reconciliation Assistant ", 8);
    json state = signed_in_state();
    state["grants"][0]["agent_name"] = name;
    state["grants"][0]["folder"] = "~/" + repeat("Reports/", 20);
    state["activity"] = json::array({{{"agent_name", name},
                                      {"avatar_seed", "s"},
                                      {"text", "Ran make build"},
                                      {"outcome", "allowed_once"},
                                      {"at", "2020-01-01T00:00:00Z"}},
                                     {{"agent_name", name},
                                      {"avatar_seed", "s"},
                                      {"text", "Ran " + repeat("make build && ", 20)},
                                      {"outcome", "allowed_once"},
                                      {"at", "2020-01-01T00:00:00Z"}}});
    WebKitWebView* v = settings(state);
    ASSERT_TRUE(pages_->wait_for(v, "document.fonts.status === 'loaded'"));
    const json seen = pages_->eval(v, R"JS(
        const grant = [...document.querySelectorAll('.row')].find((r) => r.querySelector('[data-revoke="g3"]'));
        const box = (el) => el.getBoundingClientRect();
        // Drawn whole: inside its line, nothing of it cut.
        const whole = (el) => {
          const r = box(el), line = box(el.parentElement);
          return r.width > 0 && r.left >= line.left - 0.5 && r.right <= line.right + 0.5 &&
                 el.scrollWidth <= el.clientWidth + 1 && Math.round(r.width) >= el.scrollWidth - 1;
        };
        const cut = (el) => el.scrollWidth > el.clientWidth;
        const [short, long] = [...document.querySelectorAll('.activity-text')].map((a) => [a, ...a.children]);
        return {
          kind: grant.querySelector('.name .own').textContent,
          kindWhole: whole(grant.querySelector('.name .own')),
          nameCut: cut(grant.querySelector('.name .agent')),
          scope: grant.querySelector('.path .own').textContent,
          scopeWhole: whole(grant.querySelector('.path .own')),
          folderCut: cut(grant.querySelector('.path .agent')),
          // What the agent did shows whole when it fits beside a cut name, and takes half the
          // line when both are long.
          whoCut: cut(short[1]) && cut(long[1]),
          didShows: !cut(short[2]) && box(short[2]).width > 0 &&
                    box(short[2]).right <= box(short[0]).right + 0.5,
          didHalf: box(long[2]).width >= 0.45 * box(long[0]).width &&
                   box(long[2]).right <= box(long[0]).right + 0.5 &&
                   long[2].textContent.startsWith('Ran '),
        };)JS");
    SCOPED_TRACE(seen.dump());
    EXPECT_EQ(seen["kind"], " · Run commands");
    EXPECT_EQ(seen["scope"], "\u00a0·\u00a0this task, 24 min left");
    for (const char* key :
         {"kindWhole", "nameCut", "scopeWhole", "folderCut", "whoCut", "didShows", "didHalf"}) {
        EXPECT_EQ(seen[key], true) << key;
    }
    shoot(v, "settings-long-names");
    pages_->eval(v, "document.querySelector('.activity-text').scrollIntoView(); return true;");
    shoot(v, "settings-long-names-activity");
}

// With the desktop's animations off, the engine reports reduced motion and the style sheet stops
// every animation: the settings page's live dot and its cards stand still. (The engine applies
// the setting to pages opened after the change.)
TEST_F(Pages, ReducedMotionStopsEveryAnimation) {
    const std::string still =
        "[...document.querySelectorAll('#app *')].every((e) => "
        "getComputedStyle(e).animationName === 'none') && document.getAnimations().length === 0";
    WebKitWebView* v = settings(signed_in_state());
    ASSERT_EQ(pages_->eval(v, "return " + still + ";"), false);

    GtkSettings* gtk = gtk_settings_get_default();
    g_object_set(gtk, "gtk-enable-animations", FALSE, nullptr);
    v = settings(signed_in_state());
    const bool reduced =
        pages_->wait_for(v, "matchMedia('(prefers-reduced-motion: reduce)').matches");
    const bool stopped = reduced && pages_->eval(v, "return " + still + ";") == true;
    g_object_set(gtk, "gtk-enable-animations", TRUE, nullptr);
    ASSERT_TRUE(reduced) << "the engine did not follow the desktop's animation setting";
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace brisko::page_test
