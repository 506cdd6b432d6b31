// The real program on a plain X desktop (a window manager, no compositor): the X server keeps no
// copy of what a window covers, so once a floating card goes, the app's windows beneath it must
// draw that part of the screen again. Read back from the X server, the place where the card was
// shows the window beneath as it was before the card came.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "config/prefs.h"
#include "real_app.h"
#include "testing/eventually.h"
#include "x_window.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeService;
using nlohmann::json;

// Whether a window shows: visible in the program's list.
bool window_visible(ControlClient& control, const std::string& label) {
    for (const json& w : control.windows().value("windows", json::array()))
        if (w.value("label", "") == label) return w.value("visible", false);
    return false;
}

// The whole screen as the X server has it.
ScreenArea whole_screen() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return {};
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    XCloseDisplay(display);
    return read_screen_area(0, 0, width, height);
}

// How many pixels in the window's rectangle differ between two reads of the whole screen.
std::size_t differing(const ScreenArea& a, const ScreenArea& b, const XWindowFacts& where) {
    if (a.pixels.empty() || a.width != b.width || a.height != b.height) return ~std::size_t{0};
    std::size_t n = 0;
    for (int y = std::max(0, where.y); y < std::min(a.height, where.y + where.height); ++y)
        for (int x = std::max(0, where.x); x < std::min(a.width, where.x + where.width); ++x) {
            const auto i = static_cast<std::size_t>(y) * static_cast<std::size_t>(a.width) +
                           static_cast<std::size_t>(x);
            n += a.pixels[i] != b.pixels[i];
        }
    return n;
}

TEST(FloatingRepaint, WhereTheNoticeWasAgentHomeIsDrawnAgainOnceItGoes) {
    const char* desktop = std::getenv("BRISKO_E2E_DESKTOP");
    ASSERT_TRUE(desktop && std::string(desktop) == "openbox")
        << "runs on a desktop with a window manager and no compositor";
    FakeService svc;
    RealApp app(svc);
    TempDir::write(app.project() / "notes.txt", "a line\n");
    Prefs prefs;
    prefs.folders = {app.project().string()};
    prefs.grants = {Grant{.agent_id = "agent-ada",
                          .agent_name = "Ada",
                          .avatar_seed = "seed-ada",
                          .folder = app.project().string(),
                          .kind = GrantKind::read}};
    prefs.grants_schema = 2;
    ASSERT_TRUE(save_prefs(prefs, app.data()));

    // Started as a person launches it: signed in, it opens Agent Home.
    ASSERT_TRUE(app.start(false)) << "no control channel";
    ControlClient& control = app.control();
    ASSERT_TRUE(control.wait_window("main", kStartGuard));
    ASSERT_TRUE(control.wait_for(
        "main", "document.readyState === 'complete' && document.querySelector('h1') !== null",
        kGuard));
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";

    // Agent Home as the screen shows it, once its page has drawn and the screen has settled.
    ASSERT_EQ(control.eval("main",
                           "await new Promise((r) => requestAnimationFrame(() => "
                           "requestAnimationFrame(r))); return true;"),
              true);
    ScreenArea before = whole_screen();
    ASSERT_TRUE(eventually(
        [&] {
            ScreenArea again = whole_screen();
            const bool settled = !again.pixels.empty() && again == before;
            before = std::move(again);
            return settled;
        },
        kGuard, 50ms));

    // The notice comes at the top right, over Agent Home, while the agent's read runs.
    // Ada has standing access to the project folder: her read runs under the notice alone.
    ASSERT_TRUE(svc.device_send_json(read_request("r1", "~/Projects/notes.txt", "always")));
    ASSERT_TRUE(control.wait_window("notice", kGuard));
    // The notice takes its page's size and its place at the top right a step after it shows:
    // its place is the one it keeps over two looks.
    std::optional<XWindowFacts> notice;
    std::optional<XWindowFacts> main;
    const auto same_place = [](const std::optional<XWindowFacts>& a,
                               const std::optional<XWindowFacts>& b) {
        return a && b && a->x == b->x && a->y == b->y && a->width == b->width &&
               a->height == b->height;
    };
    const bool covered = eventually(
        [&] {
            auto now = read_x_window(control.xid("notice").value_or(0));
            const bool settled = same_place(now, notice);
            notice = std::move(now);
            main = read_x_window(control.xid("main").value_or(0));
            return settled && main && main->x <= notice->x && main->y <= notice->y &&
                   main->x + main->width >= notice->x + notice->width &&
                   main->y + main->height >= notice->y + notice->height;
        },
        kGuard, 100ms);
    ASSERT_TRUE(covered) << "Agent Home lies under the whole notice";
    EXPECT_TRUE(
        eventually([&] { return differing(whole_screen(), before, *notice) > 0; }, kGuard, 50ms))
        << "the notice never showed on the screen";
    ASSERT_TRUE(svc.wait_message(fake::type_is("result"), kGuard));

    // It goes by itself a few seconds after the read ended.
    ASSERT_TRUE(eventually([&] { return !window_visible(control, "notice"); }, kGuard, 50ms));

    // Where it was, the screen shows Agent Home again as it was before.
    std::size_t left = 0;
    const bool drawn = eventually(
        [&] { return (left = differing(whole_screen(), before, *notice)) == 0; }, 10s, 50ms);
    fs::create_directories(BRISKO_SCREENSHOT_DIR);
    EXPECT_EQ(control.screen(
                  "main", std::string(BRISKO_SCREENSHOT_DIR) + "/e2e-floating-repaint-openbox.png"),
              "");
    EXPECT_TRUE(drawn) << left << " pixels where the notice was still differ from Agent Home";
}

}  // namespace
}  // namespace brisko::test
