// Quit right after a change of the settings: the program ends only once prefs.json holds the
// change, so a grant the person removed doesn't come back at the next start; but a disk that
// stalls holds the quit for a few seconds at most, and the log then says the change may be lost.
// The disk is a real folder whose new files the test holds at their opening.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "config/prefs.h"
#include "real_app.h"
#include "testing/eventually.h"
#include "testing/held_opens.h"

namespace brisko::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kQuitConnected = "document.querySelector('.pill.live') !== null";
constexpr const char* kQuitWaits = "waiting for the settings to be saved before quitting";
constexpr const char* kQuitGaveUp = "quitting before the settings were saved";
// The program's own limit is 5 s; the rest is room for a loaded machine.
constexpr auto kStalledQuitGuard = 20s;
// The log file is read again and again: not too often.
constexpr auto kQuitLogEvery = 20ms;

bool quit_logged(const RealApp& app, const std::string& text) {
    return TempDir::read(app.log()).find(text) != std::string::npos;
}

Grant quit_grant(const RealApp& app, const std::string& agent) {
    return Grant{.agent_id = "agent-" + agent,
                 .agent_name = agent,
                 .avatar_seed = agent,
                 .folder = app.project().string(),
                 .kind = GrantKind::read,
                 .granted_at = 1'700'000'000};
}

// Started in the tray, connected, with the settings window showing the grants.
void start_showing_grants(RealApp& app, int grants) {
    ASSERT_TRUE(app.start()) << "no control channel";
    ControlClient& control = app.control();
    ASSERT_EQ(control.request({{"op", "tray"}, {"item", "settings"}}), json({{"ok", true}}));
    ASSERT_TRUE(control.wait_window("settings", kGuard));
    // Connected first: the device's registration writes prefs.json too.
    ASSERT_TRUE(control.wait_for("settings", kQuitConnected, kStartGuard));
    ASSERT_TRUE(control.wait_for(
        "settings",
        "document.querySelectorAll('[data-revoke]').length === " + std::to_string(grants), kGuard));
}

TEST(Quit, WaitsForTheSettingsToBeSavedButNotForAStalledDisk) {
    fake::FakeService svc;
    RealApp app(svc);
    Prefs prefs;
    prefs.folders = {app.project().string()};
    prefs.grants = {quit_grant(app, "Ada"), quit_grant(app, "Grace")};
    prefs.grants_schema = 2;
    prefs.meeting_explainer_seen = true;
    ASSERT_TRUE(save_prefs(prefs, app.data()));
    HeldOpens disk(app.data(), ".prefs.json.");
    if (!disk.ready()) GTEST_SKIP() << disk.why();

    // A grant removed, and Quit chosen while its write still waits on the disk.
    start_showing_grants(app, 2);
    if (HasFatalFailure()) return;
    disk.hold();
    ASSERT_EQ(app.control().click("settings", "[data-revoke]"), "");
    ASSERT_TRUE(disk.wait_held(kGuard)) << "the program never began writing prefs.json";
    ASSERT_EQ(app.control().request({{"op", "tray"}, {"item", "quit"}}), json({{"ok", true}}));
    // The program waits for the write, and says so...
    ASSERT_TRUE(eventually([&] { return quit_logged(app, kQuitWaits) || !app.running(); }, kGuard,
                           kQuitLogEvery));
    ASSERT_TRUE(quit_logged(app, kQuitWaits))
        << (app.running() ? "the program never said it waits for the settings"
                          : "the program ended before its settings were written");
    EXPECT_TRUE(app.running());
    // ... and ends once the disk goes on, with the grant gone from the file.
    disk.release();
    ASSERT_TRUE(eventually([&] { return !app.running(); }, kGuard, kQuitLogEvery))
        << "the program never ended";
    const std::vector<Grant> left = load_prefs(app.data()).grants;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0] == quit_grant(app, "Ada") || left[0] == quit_grant(app, "Grace"));
    EXPECT_FALSE(quit_logged(app, kQuitGaveUp));

    // A disk that doesn't go on: the program ends anyway, a few seconds later, and says so; the
    // file keeps what it held.
    start_showing_grants(app, 1);
    if (HasFatalFailure()) return;
    disk.hold();
    ASSERT_EQ(app.control().click("settings", "[data-revoke]"), "");
    ASSERT_TRUE(disk.wait_held(kGuard)) << "the program never began writing prefs.json";
    ASSERT_EQ(app.control().request({{"op", "tray"}, {"item", "quit"}}), json({{"ok", true}}));
    EXPECT_TRUE(eventually([&] { return !app.running(); }, kStalledQuitGuard, kQuitLogEvery))
        << "a stalled disk held the quit";
    EXPECT_TRUE(quit_logged(app, kQuitGaveUp));
    disk.release();
    EXPECT_EQ(load_prefs(app.data()).grants, left);
}

}  // namespace
}  // namespace brisko::test
