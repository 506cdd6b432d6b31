// The real program on a plain X desktop (openbox), while the person types into another window:
// an agent's read request opens the approval prompt, which takes the keyboard, so the rest of
// the typing lands in it. Keys that belong to that typing must never answer it: the request stays
// pending and the file unread. A person who stops, waits and presses Enter still allows once.
// The keys go through the X server as typed keys do, at a person's pace; that pace is the test's
// input, and every wait for the program is for a state it can see.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "real_app.h"
#include "x_keyboard.h"

namespace brisko::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake::FakeService;
using nlohmann::json;

const std::string kPromptTitle = "Brisko wants to use your laptop";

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

    std::vector<std::string> types_of(const std::string& id) const {
        return message_types_of(svc, id);
    }
    std::optional<json> wait(const std::string& id, const std::string& type) {
        return wait_request_message(svc, id, type);
    }

    // Types a case into the pad while the request `id` comes in; the prompt's label once the
    // typing has ended, with the prompt's record of the keys it saw.
    std::optional<std::string> type_through_prompt(RealApp& app, const Typing& typing,
                                                   const std::string& id) {
        ControlClient& control = app.control();
        TypingPad pad(x_);
        EXPECT_TRUE(pad.take_focus(kGuard)) << "the pad never had the keyboard";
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
        // A last key that no case types: once the page has seen it, it has handled every key
        // typed before it.
        x_.press(XK_Shift_L);
        EXPECT_TRUE(control.wait_for(*label, "window.keysSeen.at(-1) === 'Shift'", kGuard))
            << "the prompt doesn't have the keyboard";
        return label;
    }

    FakeService svc;
    XConnection x_;
    std::string timeline;  // of the last typing, for a failure's message
};

TEST_F(PromptTyping, KeysOfTypingMeantForAnotherWindowLeaveThePromptUnanswered) {
    RealApp app(svc);
    TempDir::write(app.project() / "notes.txt", "private notes\n");
    ASSERT_TRUE(app.start()) << "no control channel";
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";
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
        EXPECT_GE(seen.size(), 2u) << "the typing never reached the prompt";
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

TEST_F(PromptTyping, APersonWhoStopsWaitsAndPressesEnterAllowsOnce) {
    RealApp app(svc);
    const std::string text = "notes for the agent\n";
    TempDir::write(app.project() / "notes.txt", text);
    ASSERT_TRUE(app.start()) << "no control channel";
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";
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
    // About a second of looking, and until the prompt takes answers.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(
        control.wait_for(*label, "document.documentElement.hasAttribute('data-armed')", kGuard));
    x_.press(XK_Return);
    const auto result = wait("person", "result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("decision", ""), "allowed_once") << result->dump();
    EXPECT_NE(result->value("text", "").find(text), std::string::npos) << result->dump();
    EXPECT_TRUE(control.wait_window_gone(*label, kGuard));
}

}  // namespace
}  // namespace brisko::test
