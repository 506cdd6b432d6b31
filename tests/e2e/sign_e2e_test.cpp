// The real program's sign-in and sign-out roads, end to end. Signing in: the settings page's
// button opens the sign-in address with the desktop's default browser, a scripted one that the
// real OpenID provider signs in and sends back to the program's loopback callback, and the
// laptop connects to the fake Brisko service. Signing out from the Agent Home page closes the
// device session, ends the sign-in at the provider, and the settings page shows the signed-out
// view.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "dev_control.h"
#include "oidc_provider.h"
#include "real_app.h"
#include "testing/eventually.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeService;
using nlohmann::json;

// Whether `seen` comes true within `guard`, for states no channel reports (a file written by
// another process, a request the service has logged but not yet answered).
bool wait_until(const std::function<bool()>& seen, std::chrono::milliseconds guard) {
    return eventually(seen, guard, 20ms);
}

// The desktop's default browser in the program's home, whose script lets the provider's test route
// play the person (sign in, consent, follow the redirects to the callback). It notes each address
// it is given in opened.txt and the provider's report in browsed.json.
void install_browser(const RealApp& app, const OidcProvider& provider) {
    const fs::path dir = app.work() / "browser";
    app.set_browser(
        "#!/bin/sh\n"
        "printf '%s\\n' \"$1\" >>'" +
        (dir / "opened.txt").string() +
        "'\n"
        "curl -sS --max-time 25 -X POST --data-binary \"$1\" "
        "'http://127.0.0.1:" +
        std::to_string(provider.port()) + "/__test/browse' >'" + (dir / "browsed.new").string() +
        "' && mv '" + (dir / "browsed.new").string() + "' '" + (dir / "browsed.json").string() +
        "'\n");
}

// Pictures are taken once the page's entrance animations are over; before, a page shows empty.
void snapshot(ControlClient& control, const std::string& label, const std::string& name) {
    EXPECT_TRUE(control.wait_for(label,
                                 "document.getAnimations().every((a) => a.playState === 'finished' "
                                 "|| a.effect.getComputedTiming().iterations === Infinity)",
                                 kGuard));
    fs::create_directories(BRISKO_SCREENSHOT_DIR);
    const std::string shot = std::string(BRISKO_SCREENSHOT_DIR) + "/" + name;
    EXPECT_EQ(control.snapshot(label, shot), "");
    EXPECT_GT(fs::file_size(shot), 1000u) << shot;
}

constexpr const char* kConnected = "document.querySelector('.pill.live') !== null";
constexpr const char* kSignedOutView = "document.querySelector('#signin') !== null";

TEST(SignInOut, SignInWithTheBrowserFromAFreshProfileConnectsTheLaptop) {
    auto started = OidcProvider::start();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OidcProvider>>(started))
        << "no OpenID provider: " << std::get<std::string>(started);
    const OidcProvider& provider = *std::get<std::unique_ptr<OidcProvider>>(started);
    FakeService svc;
    fake::add_dev_control(svc);
    RealApp app(svc, {.refresh_token = std::nullopt, .issuer = provider.issuer()});
    install_browser(app, provider);

    // A first launch opens the settings window on its welcome.
    ASSERT_TRUE(app.start(/*background=*/false)) << "no control channel";
    ControlClient& control = app.control();
    ASSERT_TRUE(control.wait_window("settings", kStartGuard));
    ASSERT_TRUE(control.wait_for("settings", kSignedOutView, kGuard));
    EXPECT_EQ(control.eval("settings", "return document.querySelector('#signin').textContent;"),
              "Sign in with your browser");
    snapshot(control, "settings", "settings-welcome.png");
    EXPECT_EQ(svc.device_connections(), 0u);

    ASSERT_EQ(control.click("settings", "#signin"), "");
    // The browser got the provider's sign-in address and came back to the program.
    const fs::path browser = app.work() / "browser";
    // The browser writes its report whole, with a rename.
    ASSERT_TRUE(wait_until([&] { return fs::exists(browser / "browsed.json"); }, kGuard))
        << "the browser never finished";
    const std::string opened = TempDir::read(browser / "opened.txt");
    EXPECT_TRUE(opened.starts_with(provider.issuer() + "/protocol/openid-connect/auth?")) << opened;
    EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 1) << opened;
    const json browsed = json::parse(TempDir::read(browser / "browsed.json"), nullptr, false);
    EXPECT_TRUE(browsed.value("final", "").starts_with("http://127.0.0.1:")) << browsed.dump();
    EXPECT_NE(browsed.value("final", "").find("code="), std::string::npos) << browsed.dump();
    EXPECT_EQ(browsed.value("status", 0), 200) << browsed.dump();

    // Device ready: the settings page shows the laptop connected, on the provider's token.
    ASSERT_TRUE(control.wait_for("settings", kConnected, kGuard));
    EXPECT_EQ(control.eval("settings", "return document.querySelector('.pill.live').textContent;")
                  .get<std::string>()
                  .rfind("Connected \u00b7 ", 0),
              0u);
    auto hello = svc.wait_message(fake::type_is("hello"), kGuard);
    ASSERT_TRUE(hello);
    const std::string token = hello->value("access_token", "");
    EXPECT_FALSE(token.empty()) << hello->dump();
    EXPECT_FALSE(token.starts_with("dev-")) << "not the provider's token: " << token;
    EXPECT_EQ(svc.registered_devices().size(), 1u);
    // The sign-in is kept in the file store, for the next start.
    EXPECT_FALSE(TempDir::read(app.token_file()).empty());
    snapshot(control, "settings", "settings-connected.png");
    // Signed in, the program opens Agent Home, the service's page.
    ASSERT_TRUE(control.wait_window("main", kGuard));
    ASSERT_TRUE(control.wait_for(
        "main", "document.getElementById('api')?.textContent.startsWith('Page API present')",
        kGuard));
    snapshot(control, "main", "agent-home-signed-in.png");
}

TEST(SignInOut, SignOutFromAgentHomeClosesTheDeviceSessionAndEndsTheSignIn) {
    FakeService svc;
    fake::add_dev_control(svc);
    RealApp app(svc);
    ASSERT_TRUE(app.start()) << "no control channel";
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";
    ControlClient& control = app.control();

    // Agent Home, the service's page, with the program's page API in it.
    ASSERT_EQ(control.request({{"op", "tray"}, {"item", "open"}}), json({{"ok", true}}));
    ASSERT_TRUE(control.wait_window("main", kGuard));
    ASSERT_TRUE(control.wait_for(
        "main", "document.getElementById('api').textContent.startsWith('Page API present')",
        kGuard));
    snapshot(control, "main", "agent-home.png");
    ASSERT_EQ(svc.device_open_sessions(), 1u);
    ASSERT_FALSE(svc.issued_tokens().empty());
    const std::string live_token = svc.issued_tokens().back().refresh_token;

    // What the service had seen of the device session when the provider was told.
    std::atomic<int> closes_before_logout{-1};
    svc.on("POST", FakeService::kLogoutPath, [&](const fake::Request&) {
        closes_before_logout = static_cast<int>(svc.device_peer_close_codes().size());
        return fake::Reply::passed();
    });

    ASSERT_EQ(control.click("main", "#signout"), "");
    // The program closes the device session, then tells the provider to end the sign-in.
    EXPECT_TRUE(svc.wait_for([&] { return svc.device_peer_close_codes().size() == 1; }, kGuard))
        << "the device session was not closed";
    auto logout = svc.wait_request("POST", FakeService::kLogoutPath, kGuard);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->form(), (std::map<std::string, std::string>{{"client_id", "brisko-desktop"},
                                                                  {"refresh_token", live_token}}));
    EXPECT_TRUE(wait_until([&] { return closes_before_logout >= 0; }, kGuard));
    EXPECT_EQ(closes_before_logout, 1) << "the provider heard before the device session closed";
    // The service logs a request before it answers it.
    EXPECT_TRUE(wait_until([&] { return !svc.refresh_token_known(live_token); }, kGuard));
    EXPECT_EQ(svc.device_connections(), 1u) << "reconnected after the sign-out";

    // Agent Home is gone; the settings window opens on the signed-out view.
    EXPECT_TRUE(control.wait_window_gone("main", kGuard));
    ASSERT_TRUE(control.wait_window("settings", kGuard));
    ASSERT_TRUE(control.wait_for("settings", kSignedOutView, kGuard));
    EXPECT_FALSE(fs::exists(app.token_file()));
    snapshot(control, "settings", "settings-signed-out.png");
}

}  // namespace
}  // namespace brisko::test
