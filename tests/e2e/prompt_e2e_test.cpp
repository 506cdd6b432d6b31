// The real program, end to end: signed in against the fake Brisko service, it takes an agent's
// read request from the device WebSocket, opens the approval prompt, and the answer given by a
// pointer click in the prompt's page decides what goes back to the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "real_app.h"
#include "testing/eventually.h"
#include "testing/proc_files.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeService;
using nlohmann::json;

class EndToEnd : public ::testing::Test {
  protected:
    // The next message of that type about the request.
    std::optional<json> wait(const std::string& id, const std::string& type) {
        return wait_request_message(svc, id, type);
    }
    std::vector<std::string> types_of(const std::string& id) const {
        return message_types_of(svc, id);
    }
    // Waits for the request's prompt window and for its answers to count (the page arms them
    // once the window has been visible for a while); its label.
    std::optional<std::string> armed_prompt(ControlClient& control) {
        auto label = control.wait_window("prompt-", kGuard);
        if (!label) return std::nullopt;
        if (!control.wait_for(*label, "document.querySelector('#app .prompt #once') !== null",
                              kGuard) ||
            !control.wait_for(*label, "document.documentElement.hasAttribute('data-armed')",
                              kGuard)) {
            ADD_FAILURE() << "the prompt never armed: "
                          << control.eval(*label,
                                          "return {focus: document.hasFocus(), "
                                          "visible: document.visibilityState};");
            return std::nullopt;
        }
        return label;
    }

    FakeService svc;
};

TEST_F(EndToEnd, AllowOnceClickedInThePromptSendsTheFileToTheService) {
    RealApp app(svc);
    const std::string text = "first line\nsecond line, ünïcode\n";
    TempDir::write(app.project() / "notes.txt", text);
    ASSERT_TRUE(app.start()) << "no control channel";
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";

    const std::string id = "5f0c3a2e-11aa-4b7c-9d2e-0a1b2c3d4e5f";
    ASSERT_TRUE(svc.device_send_json(read_request(id, "~/Projects/notes.txt")));
    ASSERT_TRUE(wait(id, "asking"));
    ControlClient& control = app.control();
    const auto label = armed_prompt(control);
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, "prompt-5f0c3a2e11aa4b7c9d2e0a1b2c3d4e5f");
    EXPECT_EQ(control.eval(*label, "return document.querySelector('h1').textContent;"),
              "Ada wants to read notes.txt in ~/Projects");
    fs::create_directories(BRISKO_SCREENSHOT_DIR);
    // The buttons have eased in from their unarmed look.
    EXPECT_TRUE(control.wait_for(
        *label, "document.getAnimations().every((a) => !(a instanceof CSSTransition))", kGuard));
    const std::string shot = std::string(BRISKO_SCREENSHOT_DIR) + "/prompt-light.png";
    EXPECT_EQ(control.snapshot(*label, shot), "");
    EXPECT_GT(fs::file_size(shot), 1000u);
    // The same prompt once the desktop turns dark, after its colours have eased over.
    app.set_appearance("prefer-dark");
    EXPECT_TRUE(
        control.wait_for(*label, "matchMedia('(prefers-color-scheme: dark)').matches", kGuard));
    EXPECT_TRUE(control.wait_for(
        *label, "document.getAnimations().every((a) => !(a instanceof CSSTransition))", kGuard));
    EXPECT_EQ(control.snapshot(*label, std::string(BRISKO_SCREENSHOT_DIR) + "/prompt-dark.png"),
              "");
    EXPECT_EQ(control.snapshot(*label, "prompt.png"), "the picture's path must be absolute");
    EXPECT_EQ(control.click(*label, "#nothing"), "no element matches #nothing");
    // Nothing was answered while the prompt waited for the person.
    EXPECT_EQ(types_of(id), std::vector<std::string>{"asking"});

    // A person rests the pointer on the button before the click.
    ASSERT_EQ(control.click(*label, "#once", 700ms), "");
    auto result = wait(id, "result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("ok", false), true) << result->dump();
    EXPECT_EQ(result->value("decision", ""), "allowed_once");
    EXPECT_NE(result->value("text", "").find(text), std::string::npos) << result->dump();
    EXPECT_EQ(types_of(id), (std::vector<std::string>{"asking", "running", "result"}));
    EXPECT_TRUE(control.wait_window_gone(*label, kGuard));
}

TEST_F(EndToEnd, AllowAlwaysShowsTheGrantInSettingsUntilItIsRemovedThere) {
    RealApp app(svc);
    const std::string text = "always readable\n";
    TempDir::write(app.project() / "notes.txt", text);
    ASSERT_TRUE(app.start()) << "no control channel";
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";
    ControlClient& control = app.control();

    ASSERT_TRUE(svc.device_send_json(read_request("r1", "~/Projects/notes.txt")));
    auto prompt = armed_prompt(control);
    ASSERT_TRUE(prompt);
    // Always takes two steps: the choice, then the primary button, which now says so.
    ASSERT_EQ(control.click(*prompt, "#always", 700ms), "");
    ASSERT_TRUE(control.wait_for(*prompt,
                                 "document.querySelector('#always').getAttribute('aria-pressed') "
                                 "=== 'true' && document.querySelector('#once').firstChild"
                                 ".textContent === 'Always allow'",
                                 kGuard));
    EXPECT_EQ(types_of("r1"), std::vector<std::string>{"asking"});
    // The confirm of a lasting answer: onto the primary button and a long rest there.
    ASSERT_EQ(control.click(*prompt, "#once", 2500ms), "");
    auto r1 = wait("r1", "result");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->value("decision", ""), "allowed_always") << r1->dump();
    EXPECT_NE(r1->value("text", "").find(text), std::string::npos) << r1->dump();
    auto access = svc.wait_message(fake::type_is("set_agent_access"), kGuard);
    ASSERT_TRUE(access);
    EXPECT_EQ(*access, (json{{"type", "set_agent_access"},
                             {"agent_id", "agent-ada"},
                             {"laptop_access", "always"}}));
    ASSERT_TRUE(control.wait_window_gone(*prompt, kGuard));

    // The settings page lists the grant.
    ASSERT_EQ(control.request({{"op", "tray"}, {"item", "settings"}}), json({{"ok", true}}));
    ASSERT_TRUE(control.wait_window("settings", kGuard));
    ASSERT_TRUE(
        control.wait_for("settings", "document.querySelector('[data-revoke]') !== null", kGuard));
    EXPECT_EQ(control.eval("settings",
                           "return [...document.querySelectorAll('[data-revoke]')].map("
                           "(b) => b.getAttribute('aria-label'));"),
              json::array({"Remove: \u2068Ada\u2069, read in \u2068~/Projects\u2069"}));
    // The cards rise into place; a picture taken before shows an empty page.
    EXPECT_TRUE(control.wait_for("settings",
                                 "document.getAnimations().every((a) => a.playState === 'finished' "
                                 "|| a.effect.getComputedTiming().iterations === Infinity)",
                                 kGuard));
    const std::string shot = std::string(BRISKO_SCREENSHOT_DIR) + "/settings-with-grant.png";
    fs::create_directories(BRISKO_SCREENSHOT_DIR);
    EXPECT_EQ(control.snapshot("settings", shot), "");

    // The service now reports "always", and the grant lets the read through unasked.
    ASSERT_TRUE(svc.device_send_json(read_request("r2", "~/Projects/notes.txt", "always")));
    auto r2 = wait("r2", "result");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->value("decision", ""), "always") << r2->dump();
    const auto r2_types = types_of("r2");
    EXPECT_EQ(std::count(r2_types.begin(), r2_types.end(), "asking"), 0);

    // Removed in the settings page, the grant is gone: the next read asks again.
    ASSERT_EQ(control.click("settings", "[data-revoke]"), "");
    ASSERT_TRUE(
        control.wait_for("settings", "document.querySelector('[data-revoke]') === null", kGuard));
    ASSERT_TRUE(svc.device_send_json(read_request("r3", "~/Projects/notes.txt", "always")));
    ASSERT_TRUE(wait("r3", "asking"));
    prompt = armed_prompt(control);
    ASSERT_TRUE(prompt);
    ASSERT_EQ(control.click(*prompt, "#deny"), "");
    auto r3 = wait("r3", "result");
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->value("decision", ""), "denied") << r3->dump();
    EXPECT_FALSE(r3->contains("text")) << r3->dump();
}

// A long command is shown whole: the prompt's window grows until the command's last line, where a
// harmful part would sit, is on screen before anything can allow it. Pictures in light and dark.
TEST_F(EndToEnd, ALongCommandShowsWholeInThePrompt) {
    RealApp app(svc);
    ASSERT_TRUE(app.start()) << "no control channel";
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";
    const std::string command =
        "cd ~/Projects/launch && npm ci --no-audit --prefer-offline --loglevel=warn && npm run "
        "build -- --mode production --out-dir dist && scp -rq dist/ "
        "deploy@build.example.com:/srv/www/launch/ && rm -rf ~/x";
    ASSERT_GE(command.size(), 200u);
    json request = read_request("long", "~/Projects");
    request["tool"] = "laptop.shell.exec";
    request["arguments"] = {{"command", command}, {"cwd", "~/Projects"}};
    request["summary"] = "Running the release";
    ASSERT_TRUE(svc.device_send_json(request));
    ASSERT_TRUE(wait("long", "asking"));
    ControlClient& control = app.control();
    const auto label = armed_prompt(control);
    ASSERT_TRUE(label);
    const std::string settled =
        "document.fonts.status === 'loaded' && "
        "!document.documentElement.hasAttribute('data-unread') && "
        "document.getAnimations().every((a) => !(a instanceof CSSTransition))";
    ASSERT_TRUE(control.wait_for(*label, settled, kGuard));
    const json seen = control.eval(*label, R"JS(
        const t = document.querySelector('.target');
        const r = t.getBoundingClientRect();
        return {
          text: t.textContent,
          whole: t.scrollHeight <= t.clientHeight + 1,
          endOnScreen: r.bottom > 0 && r.bottom <= innerHeight + 0.5,
          grown: innerHeight > 380,
          onceTakesClicks: getComputedStyle(document.querySelector('#once')).pointerEvents,
        };)JS");
    EXPECT_EQ(seen, (json{{"text", "$ " + command},
                          {"whole", true},
                          {"endOnScreen", true},
                          {"grown", true},
                          {"onceTakesClicks", "auto"}}));
    fs::create_directories(BRISKO_SCREENSHOT_DIR);
    EXPECT_EQ(control.snapshot(
                  *label, std::string(BRISKO_SCREENSHOT_DIR) + "/prompt-long-command-light.png"),
              "");
    app.set_appearance("prefer-dark");
    EXPECT_TRUE(
        control.wait_for(*label, "matchMedia('(prefers-color-scheme: dark)').matches", kGuard));
    EXPECT_TRUE(control.wait_for(*label, settled, kGuard));
    EXPECT_EQ(control.snapshot(
                  *label, std::string(BRISKO_SCREENSHOT_DIR) + "/prompt-long-command-dark.png"),
              "");
    ASSERT_EQ(control.click(*label, "#deny"), "");
    const auto result = wait("long", "result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("decision", ""), "denied") << result->dump();
}

TEST_F(EndToEnd, AWindowThatIsNotThereAndABadRequestGetErrors) {
    RealApp app(svc);
    ASSERT_TRUE(app.start()) << "no control channel";
    ControlClient& control = app.control();
    struct Case {
        json request;
        std::string error;
    };
    const std::vector<Case> cases{
        {{{"op", "eval"}, {"label", "nowhere"}, {"script", "return 1;"}}, "no window \"nowhere\""},
        {{{"op", "fly"}}, "unknown op \"fly\""},
        {json::array({1, 2}), "a request is one JSON object on one line"},
    };
    // Signed in and in the background: the program opened no window of its own.
    EXPECT_EQ(control.windows(), (json{{"ok", true}, {"windows", json::array()}}));
    for (const Case& c : cases) {
        json reply = control.request(c.request);
        EXPECT_EQ(reply, (json{{"ok", false}, {"error", c.error}})) << c.request.dump();
    }
}

// The service sends a flood of requests and withdraws them while they wait in line behind the
// prompt on screen: none of them opens a prompt, and no windows or web processes are left over.
// Then the same flood withdrawn in arrival order from the one on screen, where each in turn meets
// its cancel as it comes to the front: the windows and web processes still don't pile up.
TEST_F(EndToEnd, AFloodOfRequestsWithdrawnInLineOpensNoPromptsAndLeavesNoPile) {
    RealApp app(svc);
    ASSERT_TRUE(app.start()) << "no control channel";
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";
    ControlClient& control = app.control();
    constexpr int kFlood = 40;
    const auto prompts_opened = [&] {
        const std::string log = TempDir::read(app.log());
        std::size_t n = 0;
        for (auto at = log.find("opened a window label=\"prompt-"); at != std::string::npos;
             at = log.find("opened a window label=\"prompt-", at + 1))
            ++n;
        return n;
    };
    // Sends the flood behind the request on screen; their ids, once each has asked.
    int sent = 0;
    const auto flood = [&] {
        std::vector<std::string> ids;
        for (int i = 0; i < kFlood; ++i) {
            ids.push_back("flood-" + std::to_string(sent++));
            EXPECT_TRUE(svc.device_send_json(read_request(ids.back(), "~/Projects/notes.txt")));
        }
        for (const auto& id : ids) EXPECT_TRUE(wait(id, "asking")) << id;
        return ids;
    };
    const auto cancel = [&](const std::string& id) {
        EXPECT_TRUE(svc.device_send_json({{"type", "cancel"}, {"request_id", id}}));
    };
    // The prompt of `id` on screen, every other prompt gone, and no more than its web process.
    const auto alone_on_screen = [&](const std::string& id) {
        if (!control.wait_window("prompt-" + id, kGuard)) return false;
        const bool alone = eventually(
            [&] {
                const json windows = control.windows();
                return windows.value("windows", json::array()).size() == 1 &&
                       live_descendants_named(app.pid(), "WebKitWebProces") <= 1;
            },
            kGuard, 50ms);
        if (!alone) ADD_FAILURE() << control.windows().dump();
        return alone;
    };

    ASSERT_TRUE(svc.device_send_json(read_request("first", "~/Projects/notes.txt")));
    ASSERT_TRUE(alone_on_screen("first"));
    const auto waiting = flood();
    for (const auto& id : waiting) cancel(id);
    cancel("first");
    ASSERT_TRUE(svc.device_send_json(read_request("second", "~/Projects/notes.txt")));
    ASSERT_TRUE(alone_on_screen("second"));
    EXPECT_EQ(prompts_opened(), 2u) << "a withdrawn request opened its prompt";
    for (const auto& id : waiting) EXPECT_EQ(types_of(id), std::vector<std::string>{"asking"});

    const auto in_order = flood();
    cancel("second");
    for (const auto& id : in_order) cancel(id);
    ASSERT_TRUE(svc.device_send_json(read_request("third", "~/Projects/notes.txt")));
    ASSERT_TRUE(alone_on_screen("third"));
    cancel("third");
    EXPECT_TRUE(control.wait_window_gone("prompt-", kGuard));
    EXPECT_TRUE(eventually(
        [&] { return live_descendants_named(app.pid(), "WebKitWebProces") == 0; }, kGuard, 50ms));
}

}  // namespace
}  // namespace brisko::test
