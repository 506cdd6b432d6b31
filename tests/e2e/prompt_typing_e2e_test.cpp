// The real program on a plain X desktop (openbox), while the person works in another window: an
// agent's request opens the approval prompt on top, but the prompt never takes the keyboard, so
// typing meant for the other window stays there, and clicks that land on the prompt without the
// person having moved to it never answer it. A person who brings the prompt forward and answers
// still allows once. The keys and the pointer go through the X server as a person's do, at a
// person's pace; that pace is the test's input, and every wait for the program is for a state it
// can see.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "real_app.h"
#include "x_keyboard.h"
#include "x_window.h"

namespace brisko::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake::FakeService;
using nlohmann::json;

const std::string kPromptTitle = "Brisko wants to use your laptop";
// How long a person answering rests the pointer on a button before clicking it.
constexpr auto kRest = 700ms;
// How soon a person clicks once a button shows it is ready (no one does within a few tens of
// milliseconds; the page's readiness and its count of the click may differ by that much).
constexpr auto kSeeAndClick = 250ms;

KeySym keysym_of(char c) {
    if (c == ' ') return XK_space;
    if (c == '\n') return XK_Return;
    return XStringToKeysym(std::string(1, c).c_str());
}

// How a case types. A stream starts before the request is sent and goes on until it has typed
// `most_keys` keys or until `stream_after` past the moment the prompt shows; single spaces come
// at set times after the prompt shows.
struct Typing {
    const char* name;
    std::string text{};  // typed over and over
    std::chrono::milliseconds pace_min{0}, pace_max{0};
    std::chrono::milliseconds lead{0};  // the stream's head start before the request
    std::size_t most_keys = 0;          // 0: no limit
    std::chrono::milliseconds stream_after{0};
    std::vector<std::chrono::milliseconds> spaces_after{};
};

// The keys of one case, pressed on a thread of their own so the test can watch the program
// meanwhile.
class Typist {
  public:
    Typist(const Typing& typing, Clock::time_point start) : typing_(typing), start_(start) {
        thread_ = std::thread([this] { run(); });
    }
    ~Typist() { join(); }
    Typist(const Typist&) = delete;
    Typist& operator=(const Typist&) = delete;

    void prompt_showed(Clock::time_point at) {
        std::lock_guard lock(mutex_);
        shown_ = at;
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::size_t keys_typed() const { return typed_; }

  private:
    std::optional<Clock::time_point> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    void run() {
        XConnection x;
        if (!x) return;
        // The stream: a person's uneven pace, the same each run.
        Clock::time_point due = start_;
        for (std::size_t i = 0; !typing_.text.empty(); ++i) {
            if (typing_.most_keys != 0 && i >= typing_.most_keys) break;
            const auto shown_at = shown();
            if (shown_at && due > *shown_at + typing_.stream_after) break;
            // A prompt that never shows ends the stream too; the test then fails on its own.
            if (due > start_ + typing_.lead + kGuard) break;
            std::this_thread::sleep_until(due);
            x.press(keysym_of(typing_.text[i % typing_.text.size()]));
            ++typed_;
            const auto spread = typing_.pace_max - typing_.pace_min;
            due +=
                typing_.pace_min +
                (spread.count() > 0 ? std::chrono::milliseconds((i * 37) % spread.count()) : 0ms);
        }
        for (const auto after : typing_.spaces_after) {
            std::optional<Clock::time_point> shown_at;
            while (!(shown_at = shown()) && Clock::now() < start_ + kGuard)
                std::this_thread::sleep_for(10ms);
            if (!shown_at) return;
            std::this_thread::sleep_until(*shown_at + after);
            x.press(XK_space);
            ++typed_;
        }
    }

    const Typing typing_;
    const Clock::time_point start_;
    std::mutex mutex_;
    std::optional<Clock::time_point> shown_;
    std::atomic<std::size_t> typed_{0};
    std::thread thread_;
};

class PromptTyping : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* desktop = std::getenv("BRISKO_E2E_DESKTOP");
        ASSERT_TRUE(desktop && std::string(desktop) == "openbox")
            << "runs on a desktop with a window manager";
        ASSERT_TRUE(x_) << "no display";
    }

    // Starts the app with `text` in the project's notes.txt and waits for its device session.
    void start_with_notes(RealApp& app, const std::string& text) {
        TempDir::write(app.project() / "notes.txt", text);
        ASSERT_TRUE(app.start()) << "no control channel";
        ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";
    }

    std::vector<std::string> types_of(const std::string& id) const {
        return message_types_of(svc, id);
    }
    std::optional<json> wait(const std::string& id, const std::string& type) {
        return wait_request_message(svc, id, type);
    }

    // Types a case into the pad while the request `id` comes in; the prompt's label once the
    // typing has ended, with the prompt's record of the keys it saw. Every key went to the pad.
    std::optional<std::string> type_through_prompt(RealApp& app, const Typing& typing,
                                                   const std::string& id) {
        ControlClient& control = app.control();
        TypingPad pad(x_);
        EXPECT_TRUE(pad.take_focus(kGuard)) << "the pad never had the keyboard";
        pad.keys_pressed();
        const auto start = Clock::now();
        Typist typist(typing, start);
        std::this_thread::sleep_until(start + typing.lead);
        EXPECT_TRUE(svc.device_send_json(read_request(id, "~/Projects/notes.txt")));
        // The prompt window, as the X server shows it.
        const bool shown =
            eventually([&] { return x_.viewable_window(kPromptTitle).has_value(); }, kGuard, 10ms);
        const auto since = [&] {
            return std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count());
        };
        timeline = "the prompt showed at " + since() + " ms";
        typist.prompt_showed(Clock::now());
        EXPECT_TRUE(shown) << "the prompt never showed";
        const auto label = control.wait_window("prompt-", kGuard);
        if (!shown || !label) return std::nullopt;
        // What reaches the prompt's page from here on, after its own handling.
        EXPECT_TRUE(control.wait_for(
            *label, "document.querySelector('#app .prompt #once') !== null", kGuard));
        control.eval(*label,
                     "window.keysSeen = []; addEventListener('keydown', (e) => "
                     "window.keysSeen.push(e.key), true); return true;");
        timeline += ", its page listened at " + since() + " ms";
        typist.join();
        timeline +=
            ", " + std::to_string(typist.keys_typed()) + " keys typed by " + since() + " ms";
        // The person's window kept the keyboard and got every key.
        EXPECT_TRUE(pad.has_focus()) << "the prompt took the keyboard";
        std::size_t in_pad = 0;
        EXPECT_TRUE(eventually(
            [&] { return (in_pad += pad.keys_pressed()) == typist.keys_typed(); }, kGuard, 10ms))
            << in_pad << " of " << typist.keys_typed() << " keys reached the pad";
        return label;
    }

    // A request to read notes.txt (in the chat `conversation`), and its prompt window once its
    // page is drawn.
    std::optional<std::string> ask(ControlClient& control, const std::string& id,
                                   const std::string& conversation = "conv-e2e") {
        json request = read_request(id, "~/Projects/notes.txt");
        request["conversation_id"] = conversation;
        EXPECT_TRUE(svc.device_send_json(request));
        if (!wait(id, "asking")) return std::nullopt;
        const auto label = control.wait_window("prompt-", kGuard);
        if (!label || !control.wait_for(
                          *label, "document.querySelector('#app .prompt #once') !== null", kGuard))
            return std::nullopt;
        return label;
    }
    // The service withdraws the request; its prompt goes, unanswered.
    void withdraw(ControlClient& control, const std::string& id, const std::string& label) {
        EXPECT_TRUE(svc.device_send_json(json{{"type", "cancel"}, {"request_id", id}}));
        EXPECT_TRUE(control.wait_window_gone(label, kGuard));
    }
    // Where an element of the prompt's page lies on the screen: the centre of its box.
    std::optional<std::pair<int, int>> on_screen(ControlClient& control, const std::string& label,
                                                 const std::string& selector) {
        const json origin = control.request(json{{"op", "origin"}, {"label", label}});
        const json box = control.eval(
            label, "const r = document.querySelector('" + selector +
                       "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + "
                       "r.height / 2];");
        if (!origin.value("ok", false) || !box.is_array()) return std::nullopt;
        return std::pair{origin["x"].get<int>() + static_cast<int>(box[0].get<double>()),
                         origin["y"].get<int>() + static_cast<int>(box[1].get<double>())};
    }

    // A part of the screen.
    struct Band {
        int left, top, right, bottom;
    };
    // The band where a prompt of the agent `name` shows its buttons, found with the request `id`
    // (withdrawn after): from the left of "Allow once" to the right of "Deny", from the top of the
    // row to the bottom of the always line, with a margin around. Every prompt opens in the same
    // place.
    std::optional<Band> button_band(ControlClient& control, const std::string& name,
                                    const std::string& id) {
        json request = read_request(id, "~/Projects/notes.txt");
        request["agent"]["name"] = name;
        EXPECT_TRUE(svc.device_send_json(request));
        const auto label = control.wait_window("prompt-", kGuard);
        if (!label ||
            !control.wait_for(*label, "document.querySelector('#app .prompt #always')", kGuard))
            return std::nullopt;
        // Once the window has its final size (a long name makes the heading and the window
        // taller).
        EXPECT_TRUE(control.wait_for(
            *label,
            "document.fonts.status === 'loaded' && (document.querySelector('.prompt').scrollHeight "
            "<= innerHeight || innerHeight >= screen.availHeight - 81)",
            kGuard));
        std::this_thread::sleep_for(500ms);
        const json origin = control.request(json{{"op", "origin"}, {"label", *label}});
        const json box = control.eval(*label, R"JS(
            const a = document.querySelector('.actions #once').getBoundingClientRect();
            const d = document.querySelector('#deny').getBoundingClientRect();
            const l = document.querySelector('#always').getBoundingClientRect();
            return [a.left, a.top, d.right, l.bottom];)JS");
        withdraw(control, id, *label);
        if (!origin.value("ok", false) || !box.is_array()) return std::nullopt;
        const int ox = origin["x"].get<int>(), oy = origin["y"].get<int>();
        return Band{ox + static_cast<int>(box[0].get<double>()) - 20,
                    oy + static_cast<int>(box[1].get<double>()) - 10,
                    ox + static_cast<int>(box[2].get<double>()) + 20,
                    oy + static_cast<int>(box[3].get<double>()) + 10};
    }

    FakeService svc;
    XConnection x_;
    std::string timeline;  // of the last typing, for a failure's message
};

TEST_F(PromptTyping, KeysOfTypingMeantForAnotherWindowLeaveThePromptUnanswered) {
    RealApp app(svc);
    ASSERT_NO_FATAL_FAILURE(start_with_notes(app, "private notes\n"));
    ControlClient& control = app.control();

    const std::vector<Typing> cases{
        {.name = "a sentence with spaces and line ends, from 2 s before to 8 s after",
         .text = "the quick brown fox jumps over the lazy dog\nand then it runs away\n",
         .pace_min = 120ms,
         .pace_max = 150ms,
         .lead = 2s,
         .stream_after = 8s},
        {.name = "one space 3 s after", .spaces_after = {3s}},
        {.name = "five spaces from 0.3 s to 2.2 s after",
         .spaces_after = {300ms, 700ms, 1200ms, 1700ms, 2200ms}},
        {.name = "60 returns 40 to 100 ms apart from before the window",
         .text = "\n",
         .pace_min = 40ms,
         .pace_max = 100ms,
         .lead = 600ms,
         .most_keys = 60,
         .stream_after = 10s},
    };
    int n = 0;
    for (const Typing& typing : cases) {
        SCOPED_TRACE(typing.name);
        const std::string id = "typing-" + std::to_string(++n);
        const auto label = type_through_prompt(app, typing, id);
        ASSERT_TRUE(label);
        const json seen = control.eval(*label, "return window.keysSeen;");
        SCOPED_TRACE("keys the prompt saw: " + seen.dump() + "; " + timeline);
        EXPECT_EQ(seen, json::array());
        // Unanswered: no button disabled by an answer, the window still there, and the service
        // told only that the person is being asked.
        EXPECT_EQ(
            control.eval(*label, "return document.querySelectorAll('button:disabled').length;"), 0);
        EXPECT_EQ(types_of(id), std::vector<std::string>{"asking"});
        const bool open = control.wait_window(*label, 1s).has_value();
        EXPECT_TRUE(open);
        if (!open) continue;  // answered by the typing: the next case still runs

        // The person then denies it with a click, and the next case starts clean.
        ASSERT_TRUE(control.wait_for(*label, "document.documentElement.hasAttribute('data-armed')",
                                     kGuard));
        ASSERT_EQ(control.click(*label, "#deny"), "");
        const auto result = wait(id, "result");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->value("decision", ""), "denied") << result->dump();
        EXPECT_FALSE(result->contains("text")) << result->dump();
        ASSERT_TRUE(control.wait_window_gone(*label, kGuard));
    }
}

TEST_F(PromptTyping, APersonWhoClicksThePromptWaitsAndPressesEnterAllowsOnce) {
    RealApp app(svc);
    const std::string text = "notes for the agent\n";
    ASSERT_NO_FATAL_FAILURE(start_with_notes(app, text));
    ControlClient& control = app.control();

    const Typing typing{.name = "typing that stops a second after the prompt shows",
                        .text = "the quick brown fox jumps over the lazy dog\n",
                        .pace_min = 120ms,
                        .pace_max = 150ms,
                        .lead = 2s,
                        .stream_after = 1s};
    const auto label = type_through_prompt(app, typing, "person");
    ASSERT_TRUE(label);
    EXPECT_EQ(types_of("person"), std::vector<std::string>{"asking"});
    // The person clicks the prompt's heading, which brings it forward, looks for about a second
    // and presses Enter.
    const auto heading = on_screen(control, *label, ".prompt h1");
    ASSERT_TRUE(heading);
    x_.move_pointer(heading->first - 20, heading->second - 10);
    std::this_thread::sleep_for(50ms);
    x_.move_pointer(heading->first, heading->second);
    x_.click();
    ASSERT_TRUE(control.wait_for(*label, "document.hasFocus()", kGuard));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(control.wait_for(*label, "document.documentElement.hasAttribute('data-keys-armed')",
                                 kGuard));
    x_.press(XK_Return);
    const auto result = wait("person", "result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("decision", ""), "allowed_once") << result->dump();
    EXPECT_NE(result->value("text", "").find(text), std::string::npos) << result->dump();
    EXPECT_TRUE(control.wait_window_gone(*label, kGuard));
}

// A person types a command into a terminal, pauses (a prompt opens meanwhile) and presses Return;
// a Tab (the shell's completion) before the pause too. Every key stays in the terminal and the
// prompt is left unanswered, whatever the pause.
TEST_F(PromptTyping, TheTerminalKeepsItsKeysWhenAPromptOpensInAPause) {
    RealApp app(svc);
    ASSERT_NO_FATAL_FAILURE(start_with_notes(app, "private notes\n"));
    ControlClient& control = app.control();
    XConnection keys;

    struct Case {
        const char* name;
        std::string typed;
        std::chrono::milliseconds pause;
    };
    const std::vector<Case> cases{
        {"a pause of 0.7 s", "ls -la", 700ms},
        {"a pause of 1 s", "ls -la", 1s},
        {"a pause of 2 s", "ls -la", 2s},
        {"a pause of 3 s", "ls -la", 3s},
        {"a Tab, then a pause of 2 s", "ls Pro\t", 2s},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "terminal-" + std::to_string(++n);
        TypingPad terminal(x_);
        ASSERT_TRUE(terminal.take_focus(kGuard));
        terminal.keys_pressed();
        for (char ch : c.typed) {
            keys.press(ch == '\t' ? XK_Tab : keysym_of(ch));
            std::this_thread::sleep_for(110ms);
        }
        // The prompt opens early in the pause.
        const auto paused = Clock::now();
        ASSERT_TRUE(svc.device_send_json(read_request(id, "~/Projects/notes.txt")));
        const auto label = control.wait_window("prompt-", kGuard);
        ASSERT_TRUE(label);
        ASSERT_TRUE(control.wait_for(
            *label, "document.querySelector('#app .prompt #once') !== null", kGuard));
        control.eval(*label,
                     "window.keysSeen = []; addEventListener('keydown', (e) => "
                     "window.keysSeen.push(e.key), true); return true;");
        std::this_thread::sleep_until(paused + c.pause);
        keys.press(XK_Return);

        EXPECT_TRUE(terminal.has_focus()) << "the prompt took the keyboard";
        std::size_t in_terminal = 0;
        EXPECT_TRUE(eventually(
            [&] { return (in_terminal += terminal.keys_pressed()) == c.typed.size() + 1; }, kGuard,
            10ms))
            << in_terminal << " keys reached the terminal";
        EXPECT_EQ(control.eval(*label, "return window.keysSeen;"), json::array());
        EXPECT_EQ(types_of(id), std::vector<std::string>{"asking"});
        withdraw(control, id, *label);
        EXPECT_EQ(types_of(id), std::vector<std::string>{"asking"});
    }
}

// Clicks meant for another window land where "Allow once" then appears: a stream every 300 ms
// and clicks a second apart, at a pointer that never moves. Neither answers. A person who then
// moves onto "Allow once", rests there and clicks it once, the prompt not having the keyboard,
// allows once.
TEST_F(PromptTyping, OnlyAClickAfterAMoveOntoThePromptAnswersIt) {
    RealApp app(svc);
    const std::string text = "notes for the agent\n";
    ASSERT_NO_FATAL_FAILURE(start_with_notes(app, text));
    ControlClient& control = app.control();

    // Where "Allow once" shows: every prompt opens in the same place.
    auto label = ask(control, "spot");
    ASSERT_TRUE(label);
    const auto allow = on_screen(control, *label, "#once");
    ASSERT_TRUE(allow);
    withdraw(control, "spot", *label);

    // A window under the whole prompt, which the person clicks in.
    TypingPad other(x_, 0, 0, 1280, 800);
    XConnection pointer;
    struct Case {
        const char* name;
        std::chrono::milliseconds every;
    };
    int n = 0;
    for (const Case& c : {Case{"a click every 300 ms", 300ms}, Case{"a click every second", 1s}}) {
        SCOPED_TRACE(c.name);
        const std::string id = "clicks-" + std::to_string(++n);
        ASSERT_TRUE(other.take_focus(kGuard));
        pointer.move_pointer(allow->first, allow->second);
        std::atomic<bool> shown_long_enough{false};
        std::atomic<int> clicks{0};
        std::thread clicker([&] {
            XConnection x;
            while (!shown_long_enough) {
                const auto next = Clock::now() + c.every;
                x.click();
                ++clicks;
                std::this_thread::sleep_until(next);
            }
        });
        std::this_thread::sleep_for(c.every + 100ms);
        ASSERT_TRUE(svc.device_send_json(read_request(id, "~/Projects/notes.txt")));
        label = control.wait_window("prompt-", kGuard);
        const bool drawn =
            label &&
            control.wait_for(*label, "document.querySelector('#app .prompt #once')", kGuard);
        // Clicks go on for 3 s over the prompt.
        const int before = clicks;
        std::this_thread::sleep_for(3s);
        shown_long_enough = true;
        clicker.join();
        ASSERT_TRUE(drawn);
        EXPECT_GE(clicks - before, 3);
        EXPECT_EQ(types_of(id), std::vector<std::string>{"asking"});
        EXPECT_TRUE(control.wait_window(*label, 1s).has_value());
        withdraw(control, id, *label);
    }

    // The person works in the other window; the prompt opens; they move onto "Allow once" and
    // click it once.
    ASSERT_TRUE(other.take_focus(kGuard));
    pointer.move_pointer(allow->first - 200, allow->second - 250);
    label = ask(control, "moved");
    ASSERT_TRUE(label);
    ASSERT_TRUE(
        control.wait_for(*label, "document.documentElement.hasAttribute('data-armed')", kGuard));
    EXPECT_TRUE(other.has_focus()) << "the prompt took the keyboard";
    EXPECT_EQ(control.eval(*label, "return document.hasFocus();"), false);
    for (int step = 4; step >= 0; --step) {
        pointer.move_pointer(allow->first - 40 * step, allow->second - 50 * step);
        std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(kRest);
    pointer.click();
    const auto result = wait("moved", "result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("decision", ""), "allowed_once") << result->dump();
    EXPECT_NE(result->value("text", "").find(text), std::string::npos) << result->dump();
    EXPECT_TRUE(control.wait_window_gone(*label, kGuard));
}

// A key pressed with a modifier held, as a person presses Alt+Tab.
void press_with(XConnection& x, KeySym modifier, KeySym key) {
    Display* d = x.get();
    const KeyCode held = XKeysymToKeycode(d, modifier);
    const KeyCode code = XKeysymToKeycode(d, key);
    const auto send = [&](KeyCode k, bool down, std::chrono::milliseconds then) {
        XTestFakeKeyEvent(d, k, down ? True : False, CurrentTime);
        XFlush(d);
        std::this_thread::sleep_for(then);
    };
    send(held, true, 80ms);
    send(code, true, 50ms);
    send(code, false, 80ms);
    send(held, false, 0ms);
}

// The pointer glides from `from` to `to` in a few steps, as a hand moves it.
void glide(XConnection& x, std::pair<int, int> from, std::pair<int, int> to) {
    constexpr int kSteps = 6;
    for (int i = 1; i <= kSteps; ++i) {
        x.move_pointer(from.first + (to.first - from.first) * i / kSteps,
                       from.second + (to.second - from.second) * i / kSteps);
        std::this_thread::sleep_for(25ms);
    }
}

// A person meaning to answer brings the prompt forward any way (a click on its blank top band or
// on its heading, the window manager's switch) and presses Return after a moment: allowed once;
// or presses Escape at once: denied. Or moves onto "Allow once", rests and clicks once: allowed
// once; a click there before the rest says that it didn't count, and the next, after a rest,
// allows. Deny takes the first click, however soon. Each way answers the first time, every time.
TEST_F(PromptTyping, EveryDeliberateWayAnswersTheFirstTime) {
    RealApp app(svc);
    const std::string text = "notes for the agent\n";
    ASSERT_NO_FATAL_FAILURE(start_with_notes(app, text));
    ControlClient& control = app.control();
    TypingPad other(x_, 0, 0, 1280, 800);
    XConnection hand;
    const std::pair<int, int> away{160, 120};
    // A click, or with `held` short a touchpad's tap.
    const auto click_on = [&](const std::string& label, const std::string& selector,
                              std::chrono::milliseconds held = 60ms) {
        const auto at = on_screen(control, label, selector);
        ASSERT_TRUE(at) << selector;
        glide(hand, away, *at);
        hand.click(held);
    };
    const auto forward = [&](const std::string& label) {
        ASSERT_TRUE(control.wait_for(label, "document.hasFocus()", kGuard))
            << "the prompt never came forward";
    };
    struct Way {
        std::string name;
        std::function<void(const std::string& label)> act;
        std::string decision;
    };
    std::vector<Way> ways;
    for (const auto pause : {1000ms, 1700ms, 2500ms}) {
        ways.push_back(
            {"a click on the blank top band, " + std::to_string(pause.count()) + " ms, Return",
             [&, pause](const std::string& label) {
                 click_on(label, ".prompt > .drag");
                 std::this_thread::sleep_for(pause);
                 hand.press(XK_Return);
             },
             "allowed_once"});
        ways.push_back(
            {"a tap on the blank top band, " + std::to_string(pause.count()) + " ms, Return",
             [&, pause](const std::string& label) {
                 click_on(label, ".prompt > .drag", 5ms);
                 std::this_thread::sleep_for(pause);
                 hand.press(XK_Return);
             },
             "allowed_once"});
    }
    ways.push_back({"a click on the heading, 1 s, Return",
                    [&](const std::string& label) {
                        click_on(label, ".prompt h1");
                        std::this_thread::sleep_for(1s);
                        hand.press(XK_Return);
                    },
                    "allowed_once"});
    ways.push_back({"Alt+Tab, 1 s, Return",
                    [&](const std::string&) {
                        press_with(hand, XK_Alt_L, XK_Tab);
                        std::this_thread::sleep_for(1s);
                        hand.press(XK_Return);
                    },
                    "allowed_once"});
    for (const auto rest : {kRest, 1200ms}) {
        ways.push_back(
            {"a move onto Allow once, a rest of " + std::to_string(rest.count()) + " ms, one click",
             [&, rest](const std::string& label) {
                 const auto at = on_screen(control, label, "#once");
                 ASSERT_TRUE(at);
                 glide(hand, away, *at);
                 std::this_thread::sleep_for(rest);
                 hand.click();
             },
             "allowed_once"});
    }
    ways.push_back(
        {"a click on Allow once at once, which says it didn't count, then a rest and a "
         "click",
         [&](const std::string& label) {
             const auto at = on_screen(control, label, "#once");
             ASSERT_TRUE(at);
             glide(hand, away, *at);
             hand.click();
             EXPECT_TRUE(control.wait_for(
                 label,
                 "!document.querySelector('.not-counted').hidden && "
                 "document.querySelector('.not-counted').textContent.startsWith('Not "
                 "yet')",
                 kGuard));
             EXPECT_TRUE(control.wait_for(
                 label, "document.querySelector('#once').hasAttribute('data-ready')", kGuard));
             // A person sees the outline, then clicks.
             std::this_thread::sleep_for(kSeeAndClick);
             hand.click();
         },
         "allowed_once"});
    ways.push_back({"a click on the blank top band, then Escape at once",
                    [&](const std::string& label) {
                        click_on(label, ".prompt > .drag");
                        forward(label);
                        hand.press(XK_Escape);
                    },
                    "denied"});
    ways.push_back({"a click on the heading, then Escape at once",
                    [&](const std::string& label) {
                        click_on(label, ".prompt h1");
                        forward(label);
                        hand.press(XK_Escape);
                    },
                    "denied"});
    ways.push_back({"Alt+Tab, then Escape at once",
                    [&](const std::string& label) {
                        press_with(hand, XK_Alt_L, XK_Tab);
                        forward(label);
                        hand.press(XK_Escape);
                    },
                    "denied"});
    ways.push_back({"a click on Deny as soon as it shows",
                    [&](const std::string& label) {
                        const auto at = on_screen(control, label, "#deny");
                        ASSERT_TRUE(at);
                        hand.move_pointer(at->first, at->second);
                        hand.click();
                    },
                    "denied"});

    int n = 0;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string id = "way-" + std::to_string(++n);
        ASSERT_TRUE(other.take_focus(kGuard));
        hand.move_pointer(away.first, away.second);
        const auto label = ask(control, id);
        ASSERT_TRUE(label);
        way.act(*label);
        const auto result = wait(id, "result");
        ASSERT_TRUE(result) << control.eval(*label, "return document.documentElement.outerHTML;");
        EXPECT_EQ(result->value("decision", ""), way.decision) << result->dump();
        if (way.decision == "allowed_once") {
            EXPECT_NE(result->value("text", "").find(text), std::string::npos) << result->dump();
        }
        ASSERT_TRUE(control.wait_window_gone(*label, kGuard));
    }
}

// A wake from sleep sets the wall clock forward while the program runs on (and a time sync may set
// it back). A prompt after either still answers as a person expects: a move onto "Allow once", a
// rest and one click allow once, and a click at once still doesn't count.
TEST_F(PromptTyping, APromptAfterTheWallClockWasSetAnswersAsBefore) {
    TempDir steps;
    const auto step_file = steps.path() / "wall-step";
    TempDir::write(step_file, std::string(sizeof(std::int64_t), '\0'));
    Profile profile;
    const char* asan = std::getenv("ASAN_OPTIONS");
    profile.env = {"LD_PRELOAD=" BRISKO_WALL_STEP,
                   "BRISKO_TEST_WALL_STEP_FILE=" + step_file.string(),
                   // The clock's library comes before the sanitizer's own, where there is one.
                   std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    RealApp app(svc, profile);
    const std::string text = "notes for the agent\n";
    ASSERT_NO_FATAL_FAILURE(start_with_notes(app, text));
    ControlClient& control = app.control();
    TypingPad other(x_, 0, 0, 1280, 800);
    XConnection hand;
    const std::pair<int, int> away{160, 120};
    int n = 0;
    for (const auto by : {0s, 90s, -30s}) {
        SCOPED_TRACE("the wall clock set by " + std::to_string(by.count()) + " s");
        // Written in place, as the file is mapped: the clock moves at once.
        const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(by).count();
        {
            std::FILE* f = std::fopen(step_file.c_str(), "r+b");
            ASSERT_TRUE(f);
            std::fwrite(&us, sizeof us, 1, f);
            std::fclose(f);
        }
        const std::string id = "clock-" + std::to_string(++n);
        ASSERT_TRUE(other.take_focus(kGuard));
        hand.move_pointer(away.first, away.second);
        const auto label = ask(control, id);
        ASSERT_TRUE(label);
        const auto at = on_screen(control, *label, "#once");
        ASSERT_TRUE(at);
        glide(hand, away, *at);
        hand.click();
        EXPECT_TRUE(
            control.wait_for(*label, "!document.querySelector('.not-counted').hidden", kGuard))
            << "a click at once counted";
        ASSERT_TRUE(control.wait_for(
            *label, "document.querySelector('#once').hasAttribute('data-ready')", kGuard));
        std::this_thread::sleep_for(kRest);
        hand.click();
        const auto result = wait(id, "result");
        ASSERT_TRUE(result) << control.eval(*label, "return document.documentElement.outerHTML;");
        EXPECT_EQ(result->value("decision", ""), "allowed_once") << result->dump();
        ASSERT_TRUE(control.wait_window_gone(*label, kGuard));
    }
}

// Makes the pad full-screen, as a video or a presentation is, and waits until the window manager
// shows it so.
bool make_full_screen(XConnection& x, TypingPad& pad) {
    Display* d = x.get();
    XClientMessageEvent message{};
    message.type = ClientMessage;
    message.window = pad.window();
    message.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    message.format = 32;
    message.data.l[0] = 1;
    message.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
    message.data.l[3] = 1;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               reinterpret_cast<XEvent*>(&message));
    XFlush(d);
    return eventually(
        [&] {
            const auto facts = read_x_window(pad.window());
            return facts && facts->has_state("_NET_WM_STATE_FULLSCREEN");
        },
        kGuard, 20ms);
}

// A full-screen window that has the keyboard stays above the prompt, which then can't be seen: it
// asks for attention (panels and task lists show the mark) until the person brings it forward.
TEST_F(PromptTyping, APromptUnderAFullScreenWindowAsksForAttention) {
    RealApp app(svc);
    ASSERT_NO_FATAL_FAILURE(start_with_notes(app, "private notes\n"));
    ControlClient& control = app.control();
    TypingPad video(x_, 0, 0, 640, 400);
    ASSERT_TRUE(video.take_focus(kGuard));
    ASSERT_TRUE(make_full_screen(x_, video));

    const auto label = ask(control, "hidden");
    ASSERT_TRUE(label);
    const auto xid = control.xid(*label);
    ASSERT_TRUE(xid);
    const auto marked = [&](bool on) {
        return eventually(
            [&] {
                const auto facts = read_x_window(*xid);
                return facts && facts->has_state("_NET_WM_STATE_DEMANDS_ATTENTION") == on &&
                       facts->urgent == on;
            },
            kGuard, 20ms);
    };
    EXPECT_TRUE(marked(true)) << "the prompt doesn't ask for attention";

    EXPECT_TRUE(video.has_focus());

    // The person picks it in the task list, which asks the window manager to bring it forward:
    // the mark goes, and the prompt answers.
    Display* d = x_.get();
    XClientMessageEvent pick{};
    pick.type = ClientMessage;
    pick.window = static_cast<Window>(*xid);
    pick.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    pick.format = 32;
    pick.data.l[0] = 2;  // from a pager or task list
    pick.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               reinterpret_cast<XEvent*>(&pick));
    XFlush(d);
    ASSERT_TRUE(control.wait_for(*label, "document.hasFocus()", kGuard));
    XConnection keys;
    EXPECT_TRUE(marked(false)) << "the mark stayed on a prompt that has the keyboard";
    keys.press(XK_Escape);
    const auto result = wait("hidden", "result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("decision", ""), "denied") << result->dump();
}

// A hand busy in another window: the pointer wanders in small steps over the band where the
// prompt's buttons appear and clicks every 0.7 to 1.5 s, for 20 s; the request comes 2 to 6 s
// in. The hand stops to click as a hand aiming at a cell does, for 80 to 350 ms. Ten rounds, two
// of them with an agent whose name is 150 words long. No round gives a lasting grant, and at most
// two allow once.
class PromptBusyHand : public PromptTyping {};

TEST_F(PromptBusyHand, ClicksMeantForAnotherWindowGiveNoLastingGrant) {
    RealApp app(svc);
    ASSERT_NO_FATAL_FAILURE(start_with_notes(app, "private notes\n"));
    ControlClient& control = app.control();
    std::string long_name;
    for (int i = 0; i < 150; ++i) long_name += (i ? " " : "") + std::string("Assistant");

    // The band where the buttons appear, for a short and a long name: every prompt opens in the
    // same place.
    std::map<std::string, Band> bands;
    for (const std::string& name : {std::string("Ada"), long_name}) {
        const auto band = button_band(control, name, "probe-" + std::to_string(bands.size()));
        ASSERT_TRUE(band);
        bands[name] = *band;
    }

    TypingPad other(x_, 0, 0, 1280, 800);
    std::map<std::string, int> outcomes;
    int clicks_after_requests = 0;
    for (int round = 0; round < 10; ++round) {
        const bool long_one = round == 3 || round == 7;
        const std::string name = long_one ? long_name : "Ada";
        const Band band = bands[name];
        SCOPED_TRACE("round " + std::to_string(round) + (long_one ? ", the 150-word name" : ""));
        const std::string id = "busy-" + std::to_string(round);
        ASSERT_TRUE(other.take_focus(kGuard));
        std::mt19937 random(4300 + round);
        const auto between = [&](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        int x = between(band.left, band.right), y = between(band.top, band.bottom);
        XConnection pointer;
        pointer.move_pointer(x, y);
        const auto start = Clock::now();
        const auto ask_at = start + std::chrono::milliseconds(between(2000, 6000));
        bool asked = false;
        auto next_click = start + std::chrono::milliseconds(between(700, 1500));
        auto aim_from = next_click - std::chrono::milliseconds(between(80, 350));
        int clicks = 0;
        while (Clock::now() < start + 20s) {
            if (!asked && Clock::now() >= ask_at) {
                json request = read_request(id, "~/Projects/notes.txt");
                request["agent"]["name"] = name;
                ASSERT_TRUE(svc.device_send_json(request));
                asked = true;
            }
            // Small steps until the hand stops to aim, then the click.
            if (Clock::now() >= aim_from) {
                std::this_thread::sleep_until(next_click);
                pointer.click();
                if (asked) ++clicks;
                next_click += std::chrono::milliseconds(between(700, 1500));
                aim_from = next_click - std::chrono::milliseconds(between(80, 350));
                continue;
            }
            x = std::clamp(x + between(-12, 12), band.left, band.right);
            y = std::clamp(y + between(-6, 6), band.top, band.bottom);
            pointer.move_pointer(x, y);
            std::this_thread::sleep_until(
                std::min(aim_from, Clock::now() + std::chrono::milliseconds(between(40, 90))));
        }
        clicks_after_requests += clicks;
        // A click at the end may still be on its way.
        std::this_thread::sleep_for(500ms);
        const auto types = types_of(id);
        const bool answered = std::find(types.begin(), types.end(), "result") != types.end();
        std::string outcome = "unanswered";
        if (answered) {
            const auto result = wait(id, "result");
            ASSERT_TRUE(result);
            outcome = result->value("decision", "");
        } else {
            const auto open = control.wait_window("prompt-", kGuard);
            ASSERT_TRUE(open);
            withdraw(control, id, *open);
        }
        ++outcomes[outcome];
        ASSERT_TRUE(control.wait_window_gone("prompt-", kGuard));
        std::cerr << "busy hand, round " << round << (long_one ? " (150-word name)" : "") << ": "
                  << clicks << " clicks after the request, " << outcome << "\n";
    }
    std::string summary;
    for (const auto& [outcome, count] : outcomes)
        summary += outcome + " " + std::to_string(count) + "; ";
    std::cerr << "busy hand: " << summary << clicks_after_requests
              << " clicks after the requests\n";
    SCOPED_TRACE(summary);
    EXPECT_EQ(outcomes["allowed_task"], 0);
    EXPECT_EQ(outcomes["allowed_always"], 0);
    EXPECT_LE(outcomes["allowed_once"], 2);
}

// A lasting grant ("For this task", "Always") takes what no hand at rest between clicks and no
// typist gives by chance. A hand busy in another window goes to a spot where the prompt's buttons
// show, rests there 0.3 to 1 s with a pixel's tremor, clicks, and stays up to 1.5 s; a typist
// whose stray click brought the prompt forward types on, Tab, Return and Space among the keys.
// Neither gives a lasting grant. A person who means one gives it the first time, the prompt not
// having the keyboard: onto a chooser, a rest, a click, then onto the primary button, a rest of
// 2.5 s, a click; or with the keys the prompt shows.
class PromptLastingGrant : public PromptTyping {
  protected:
    // The decision of request `id` once the person's input has ended, or "unanswered" (its prompt
    // withdrawn then).
    std::string outcome_of(ControlClient& control, const std::string& id) {
        std::this_thread::sleep_for(500ms);  // a last click or key may still be on its way
        const auto types = types_of(id);
        if (std::find(types.begin(), types.end(), "result") != types.end()) {
            const auto result = wait(id, "result");
            return result ? result->value("decision", "") : "no result";
        }
        if (const auto open = control.wait_window("prompt-", kGuard)) withdraw(control, id, *open);
        return "unanswered";
    }
};

TEST_F(PromptLastingGrant, ARestingHandOrATypistAfterAStrayClickGivesNoLastingGrant) {
    RealApp app(svc);
    ASSERT_NO_FATAL_FAILURE(start_with_notes(app, "private notes\n"));
    ControlClient& control = app.control();
    const auto band = button_band(control, "Ada", "probe");
    ASSERT_TRUE(band);
    TypingPad other(x_, 0, 0, 1280, 800);

    // The hand, four rounds of 10 s: two aiming anywhere on the band, two only at the buttons
    // (the primary, "For this task", Deny, the always line); the request comes 1 to 3 s in.
    const auto spots = [&](const std::string& label) {
        std::vector<Band> boxes;
        for (const char* selector : {".actions #once", "#task", "#deny", "#always"}) {
            const json origin = control.request(json{{"op", "origin"}, {"label", label}});
            const json r =
                control.eval(label, std::string("const r = document.querySelector('") + selector +
                                        "').getBoundingClientRect(); return [r.left, "
                                        "r.top, r.right, r.bottom];");
            if (!origin.value("ok", false) || !r.is_array()) continue;
            const int ox = origin["x"].get<int>(), oy = origin["y"].get<int>();
            boxes.push_back(Band{ox + static_cast<int>(r[0].get<double>()) + 3,
                                 oy + static_cast<int>(r[1].get<double>()) + 3,
                                 ox + static_cast<int>(r[2].get<double>()) - 3,
                                 oy + static_cast<int>(r[3].get<double>()) - 3});
        }
        return boxes;
    };
    std::map<std::string, int> outcomes;
    for (int round = 0; round < 4; ++round) {
        const bool on_buttons = round % 2 == 1;
        SCOPED_TRACE("resting hand, round " + std::to_string(round) +
                     (on_buttons ? ", on the buttons" : ", anywhere on the band"));
        const std::string id = "rest-" + std::to_string(round);
        ASSERT_TRUE(other.take_focus(kGuard));
        std::mt19937 random(5200 + round);
        const auto between = [&](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        XConnection hand;
        int x = between(band->left, band->right), y = between(band->top, band->bottom);
        hand.move_pointer(x, y);
        const auto start = Clock::now();
        const auto ask_at = start + std::chrono::milliseconds(between(1000, 3000));
        bool asked = false;
        std::vector<Band> boxes;
        while (Clock::now() < start + 10s) {
            if (!asked && Clock::now() >= ask_at) {
                ASSERT_TRUE(svc.device_send_json(read_request(id, "~/Projects/notes.txt")));
                asked = true;
            }
            if (on_buttons && asked && boxes.empty()) {
                if (const auto label = control.wait_window("prompt-", 0ms)) boxes = spots(*label);
            }
            Band to = *band;
            if (on_buttons && !boxes.empty()) to = boxes[between(0, int(boxes.size()) - 1)];
            const std::pair<int, int> from{x, y};
            x = between(to.left, to.right);
            y = between(to.top, to.bottom);
            glide(hand, from, {x, y});
            // The rest, with a pixel's tremor.
            const auto rest_end = Clock::now() + std::chrono::milliseconds(between(300, 1000));
            while (Clock::now() + 150ms < rest_end) {
                std::this_thread::sleep_for(150ms);
                hand.move_pointer(x + between(-1, 1), y + between(-1, 1));
            }
            std::this_thread::sleep_until(rest_end);
            hand.click(std::chrono::milliseconds(between(40, 140)));
            std::this_thread::sleep_for(std::chrono::milliseconds(between(0, 1500)));
        }
        const std::string outcome = outcome_of(control, id);
        std::cerr << "resting hand, round " << round << ": " << outcome << "\n";
        ++outcomes[outcome];
        EXPECT_NE(outcome, "allowed_task");
        EXPECT_NE(outcome, "allowed_always");
        ASSERT_TRUE(control.wait_window_gone("prompt-", kGuard));
    }

    // The typist: a stray click on the prompt (on its blank top, or resting on a chooser first,
    // which chooses it), then keys at a typist's pauses, Tab, Return and Space among them.
    struct Keys {
        const char* name;
        const char* stray;  // where the stray click lands
        std::chrono::milliseconds rest;
        std::vector<std::pair<KeySym, std::chrono::milliseconds>> keys;  // each after its pause
    };
    const std::vector<Keys> typists{
        {"on the top band; Tab, Return, Return a second apart",
         ".prompt > .drag",
         0ms,
         {{XK_Tab, 1s}, {XK_Return, 1s}, {XK_Return, 1s}}},
        {"on the top band; Tab, Tab, Tab, Return, Return a second apart",
         ".prompt > .drag",
         0ms,
         {{XK_Tab, 1s}, {XK_Tab, 1s}, {XK_Tab, 1s}, {XK_Return, 1s}, {XK_Return, 1s}}},
        {"rested on the always line; 4, 2, 0.7 s, Return",
         "#always",
         900ms,
         {{XK_4, 300ms}, {XK_2, 150ms}, {XK_Return, 700ms}}},
        {"rested on For this task; Space, 2 s, Return, 1 s, Return",
         "#task",
         700ms,
         {{XK_space, 1200ms}, {XK_Return, 2s}, {XK_Return, 1s}}},
        {"on the heading; a terminal's Tab, 3 s, Return, 1.1 s, Return",
         ".prompt h1",
         0ms,
         {{XK_l, 400ms}, {XK_s, 120ms}, {XK_Tab, 150ms}, {XK_Return, 3s}, {XK_Return, 1100ms}}},
    };
    XConnection hand;
    const std::pair<int, int> away{160, 120};
    int n = 0;
    for (const Keys& typist : typists) {
        SCOPED_TRACE(std::string("typist after a stray click ") + typist.name);
        const std::string id = "typist-" + std::to_string(++n);
        ASSERT_TRUE(other.take_focus(kGuard));
        hand.move_pointer(away.first, away.second);
        const auto label = ask(control, id);
        ASSERT_TRUE(label);
        const auto at = on_screen(control, *label, typist.stray);
        ASSERT_TRUE(at);
        glide(hand, away, *at);
        std::this_thread::sleep_for(typist.rest);
        hand.click();
        for (const auto& [key, pause] : typist.keys) {
            std::this_thread::sleep_for(pause);
            hand.press(key);
        }
        const std::string outcome = outcome_of(control, id);
        std::cerr << "typist " << typist.name << ": " << outcome << "\n";
        EXPECT_NE(outcome, "allowed_task");
        EXPECT_NE(outcome, "allowed_always");
        ASSERT_TRUE(control.wait_window_gone("prompt-", kGuard));
    }
}

TEST_F(PromptLastingGrant, EveryDeliberateRoadToALastingGrantAnswersTheFirstTime) {
    RealApp app(svc);
    ASSERT_NO_FATAL_FAILURE(start_with_notes(app, "notes for the agent\n"));
    ControlClient& control = app.control();
    TypingPad other(x_, 0, 0, 1280, 800);
    XConnection hand;
    const std::pair<int, int> away{160, 120};
    struct Road {
        std::string name;
        std::function<void(const std::string& label)> act;
        std::string decision;
    };
    std::vector<Road> roads;
    for (const auto& [chooser, decision] :
         {std::pair{"#task", "allowed_task"}, std::pair{"#always", "allowed_always"}}) {
        roads.push_back(
            {std::string("onto ") + chooser +
                 ", a second's rest, a click; onto the primary, 2.5 s, "
                 "a click",
             [&, chooser](const std::string& label) {
                 const auto at = on_screen(control, label, chooser);
                 ASSERT_TRUE(at);
                 glide(hand, away, *at);
                 std::this_thread::sleep_for(1s);
                 hand.click();
                 ASSERT_TRUE(control.wait_for(label,
                                              std::string("document.querySelector('") + chooser +
                                                  "').getAttribute('aria-pressed') === 'true'",
                                              kGuard))
                     << "the first click on the chooser didn't count";
                 const auto primary = on_screen(control, label, ".actions #once");
                 ASSERT_TRUE(primary);
                 glide(hand, *at, *primary);
                 std::this_thread::sleep_for(2500ms);
                 hand.click();
             },
             decision});
    }
    for (const auto& [tabs, decision] :
         {std::pair{1, "allowed_task"}, std::pair{3, "allowed_always"}}) {
        roads.push_back({"a click on the top band, then " + std::to_string(tabs) +
                             " Tab, Return, Ctrl+Return a second apart",
                         [&, tabs](const std::string& label) {
                             const auto at = on_screen(control, label, ".prompt > .drag");
                             ASSERT_TRUE(at);
                             glide(hand, away, *at);
                             hand.click();
                             for (int i = 0; i < tabs; ++i) {
                                 std::this_thread::sleep_for(1s);
                                 hand.press(XK_Tab);
                             }
                             std::this_thread::sleep_for(1s);
                             hand.press(XK_Return);
                             // The keys that confirm it, as the button shows them.
                             ASSERT_TRUE(control.wait_for(
                                 label,
                                 "document.querySelector('#once kbd').textContent === 'Ctrl ↵'",
                                 kGuard));
                             std::this_thread::sleep_for(1s);
                             press_with(hand, XK_Control_L, XK_Return);
                         },
                         decision});
    }
    int n = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string id = "road-" + std::to_string(++n);
        ASSERT_TRUE(other.take_focus(kGuard));
        hand.move_pointer(away.first, away.second);
        // A chat of its own: a grant for this task lets the next requests of its chat through.
        const auto label = ask(control, id, "conv-" + id);
        ASSERT_TRUE(label);
        EXPECT_EQ(control.eval(*label, "return document.hasFocus();"), false);
        road.act(*label);
        const auto result = wait(id, "result");
        ASSERT_TRUE(result) << control.eval(*label, "return document.documentElement.outerHTML;");
        EXPECT_EQ(result->value("decision", ""), road.decision) << result->dump();
        ASSERT_TRUE(control.wait_window_gone(*label, kGuard));
    }
}

}  // namespace
}  // namespace brisko::test
