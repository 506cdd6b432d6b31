// The road of a ChatGPT connection from Agent Home after a second launch of the program: the
// second launch hands over to the first, the page asks for an access token, then connects
// ChatGPT through the browser (a scripted one that follows the service's sign-in page back to
// the program's loopback callback), and the program then goes on idle for longer than the
// engine keeps the script values of page calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "dev_control.h"
#include "real_app.h"
#include "testing/eventually.h"
#include "testing/machine_lock.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The desktop's default browser in the program's home: it opens the service's ChatGPT sign-in
// page and, eleven seconds later (a person reads it first), follows its Connect link.
void install_connecting_browser(const RealApp& app) {
    app.set_browser(
        "#!/bin/sh\n"
        "page=$(curl -sS --max-time 20 \"$1\")\n"
        "sleep 11\n"
        "link=$(printf '%s' \"$page\" | sed -n 's/.*<a href=\"\\([^\"]*code=[^\"]*\\)\">"
        "Connect.*/\\1/p')\n"
        "curl -sS --max-time 20 \"$link\" >/dev/null\n");
}

// How many device messages of that type the service has had.
std::size_t messages_of_type(const fake::FakeService& svc, const std::string& type) {
    std::size_t n = 0;
    for (const auto& m : svc.device_messages())
        if (m.json.is_object() && m.json.value("type", "") == type) ++n;
    return n;
}

std::string out_starts(const std::string& text) {
    return "document.getElementById('out')?.textContent.startsWith(" + nlohmann::json(text).dump() +
           ")";
}

TEST(ChatgptRoad, TheProgramGoesOnAfterAConnectionOnceASecondLaunchHandedOver) {
    // The program's callback port is the machine's one 1455.
    const MachineLock port{kChatgptPortLock};
    fake::FakeService svc;
    fake::add_dev_control(svc);
    RealApp app(svc);
    install_connecting_browser(app);
    ASSERT_TRUE(app.start(/*background=*/false)) << "no control channel";
    ControlClient& control = app.control();
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";
    ASSERT_TRUE(control.wait_window("main", kStartGuard));
    EXPECT_EQ(app.launch_again(), 0);
    // BRISKO_E2E_ROUNDS=<n> goes the road n times (by hand, when looking for a rare crash).
    const char* env_rounds = std::getenv("BRISKO_E2E_ROUNDS");
    const int rounds = env_rounds ? std::max(1, std::atoi(env_rounds)) : 1;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_TRUE(control.wait_for(
            "main", "document.getElementById('api')?.textContent.startsWith('Page API present')",
            kGuard));
        ASSERT_EQ(control.click("main", "#token"), "");
        ASSERT_TRUE(control.wait_for("main", out_starts("Got an access token"), kGuard));
        // The person takes a while in the browser, and nothing asks the page anything meanwhile:
        // the engine replaces its script context for page calls after ten idle seconds.
        const std::size_t codes = messages_of_type(svc, "chatgpt.code");
        ASSERT_EQ(control.click("main", "#chatgpt"), "");
        ASSERT_TRUE(eventually([&] { return messages_of_type(svc, "chatgpt.code") > codes; },
                               kGuard + 15s, 50ms));
        // The program answers the page, then idles for longer than the engine keeps a context.
        ASSERT_FALSE(eventually([&] { return !app.running(); }, 13s, 100ms))
            << "the program ended in round " << round;
        ASSERT_TRUE(control.wait_for("main", out_starts("ChatGPT: "), kGuard));
        EXPECT_EQ(control.eval("main", "return document.getElementById('out').textContent;"),
                  "ChatGPT: {\"email\":\"dev.person@chatgpt.test\",\"ok\":true}");
    }
}

}  // namespace
}  // namespace brisko::test
