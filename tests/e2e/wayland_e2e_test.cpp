// The real program in a Wayland session, on a headless Wayland compositor of the test's own
// (weston): where the session offers X11 through XWayland the windows go through X11, so the
// floating ones can be placed and kept on top; where it doesn't, they open through Wayland.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "real_app.h"
#include "testing/eventually.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
using fake::FakeService;
using nlohmann::json;

// A headless weston with its socket in a folder of its own; `xwayland` starts XWayland beside it.
class Weston {
  public:
    explicit Weston(bool xwayland) {
        if (!have_program("weston")) {
            skip_ = "weston is not installed (scripts/install-deps installs it)";
            return;
        }
        ::chmod(dir_.path().c_str(), 0700);
        std::vector<std::string> argv{"weston", "--backend=headless-backend.so",
                                      "--socket=wayland-test", "--idle-time=0",
                                      "--log=" + (dir_ / "weston.log").string()};
        if (xwayland) argv.push_back("--xwayland");
        auto started = ChildProcess::start(
            argv, {"XDG_RUNTIME_DIR=" + dir_.path().string(), "-DISPLAY", "-WAYLAND_DISPLAY"},
            ChildProcess::Output::discard);
        if (started) process_.emplace(std::move(*started));
        if (!process_) {
            skip_ = "weston didn't start";
            return;
        }
        const std::regex listening("xserver listening on display (:[0-9]+)");
        bool up = false;
        const auto seen = [&] {
            if (!process_->running()) return true;  // no use waiting
            const std::string log = TempDir::read(dir_ / "weston.log");
            std::smatch m;
            const bool socket = fs::exists(dir_ / "wayland-test");
            if (socket && !xwayland) up = true;
            if (socket && xwayland && std::regex_search(log, m, listening)) {
                x_display_ = m[1];
                up = true;
            }
            return up;
        };
        if (eventually(seen, kStartGuard, std::chrono::milliseconds(50)) && up) return;
        skip_ = "weston gave no Wayland socket" + std::string(xwayland ? " or X display" : "") +
                ":\n" + TempDir::read(dir_ / "weston.log");
    }
    const std::string& skip_reason() const { return skip_; }
    // The session's variables as a desktop hands them to the programs it starts.
    std::vector<std::string> session_env() const {
        std::vector<std::string> env{"WAYLAND_DISPLAY=" + (dir_ / "wayland-test").string(),
                                     "XDG_SESSION_TYPE=wayland", "-GDK_BACKEND"};
        env.push_back(x_display_.empty() ? "-DISPLAY" : "DISPLAY=" + x_display_);
        return env;
    }

  private:
    TempDir dir_;
    std::optional<ChildProcess> process_;
    std::string x_display_;
    std::string skip_;
};

// The settings window once it is open; its entry in the program's window list.
json open_settings(ControlClient& control) {
    EXPECT_EQ(control.request({{"op", "tray"}, {"item", "settings"}}), json({{"ok", true}}));
    EXPECT_TRUE(control.wait_window("settings", kGuard));
    EXPECT_TRUE(control.wait_for("settings", "document.readyState === 'complete'", kGuard));
    for (const json& w : control.windows().value("windows", json::array())) {
        if (w.value("label", "") == "settings") return w;
    }
    return json();
}

// The program in a Weston session of its own, with or without XWayland, opens its settings
// window: through X11 when XWayland is there (the window has an X id), else through Wayland.
void settings_window_in_weston(bool xwayland) {
    Weston weston(xwayland);
    if (!weston.skip_reason().empty()) GTEST_SKIP() << weston.skip_reason();
    FakeService svc;
    RealApp app(svc, {.env = weston.session_env()});
    ASSERT_TRUE(app.start()) << "no control channel";
    const json settings = open_settings(app.control());
    EXPECT_TRUE(settings.value("visible", false));
    if (xwayland) {
        EXPECT_TRUE(settings.contains("xid")) << "an X11 window: " << settings.dump();
    } else {
        EXPECT_FALSE(settings.contains("xid")) << "a Wayland window: " << settings.dump();
    }
}

TEST(Wayland, WithXWaylandTheWindowsGoThroughX11) { settings_window_in_weston(true); }

TEST(Wayland, WithoutXWaylandTheWindowsOpenThroughWayland) { settings_window_in_weston(false); }

}  // namespace
}  // namespace brisko::test
