// The real program on a plain X desktop (a window manager, no compositor): the X server keeps no
// copy of what a window covers, so once a floating card goes, the app's windows beneath it must
// draw that part of the screen again. Read back from the X server, the place where the card was
// shows the window beneath as it was before the card came.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// A project folder with a file in it that the agent Ada may read without asking, so each request
// of hers shows only the notice.
bool save_a_read_grant(RealApp& app) {
    TempDir::write(app.project() / "notes.txt", "a line\n");
    Prefs prefs;
    prefs.folders = {app.project().string()};
    prefs.grants = {Grant{.agent_id = "agent-ada",
                          .agent_name = "Ada",
                          .avatar_seed = "seed-ada",
                          .folder = app.project().string(),
                          .kind = GrantKind::read}};
    prefs.grants_schema = 2;
    return save_prefs(prefs, app.data()).has_value();
}

TEST(FloatingRepaint, WhereTheNoticeWasAgentHomeIsDrawnAgainOnceItGoes) {
    const char* desktop = std::getenv("BRISKO_E2E_DESKTOP");
    ASSERT_TRUE(desktop && std::string(desktop) == "openbox")
        << "runs on a desktop with a window manager and no compositor";
    FakeService svc;
    RealApp app(svc);
    ASSERT_TRUE(save_a_read_grant(app));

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

// One look at the notice's place, taken as fast as the X server answers: whether it shows what
// lay there before the notice, and how many pixels stand out from its most common colour (the
// notice's words and avatar on its card).
struct Look {
    std::chrono::steady_clock::time_point at;
    bool as_before = false;
    std::size_t ink = 0;
};

std::size_t ink_of(const std::vector<unsigned long>& pixels) {
    std::map<unsigned long, std::size_t> counts;
    for (unsigned long p : pixels) ++counts[p];
    unsigned long ground = 0;
    std::size_t most = 0;
    for (const auto& [colour, n] : counts)
        if (n > most) most = n, ground = colour;
    const auto channel = [](unsigned long c, int shift) { return int((c >> shift) & 0xFF); };
    std::size_t ink = 0;
    for (unsigned long p : pixels) {
        const int d = std::abs(channel(p, 16) - channel(ground, 16)) +
                      std::abs(channel(p, 8) - channel(ground, 8)) +
                      std::abs(channel(p, 0) - channel(ground, 0));
        ink += d > 96;
    }
    return ink;
}

// The first notice after the start builds its window while its page has yet to load, and a
// later one comes back to a window that was hidden. On a desktop without a compositor, every
// look at the notice's place, from before it maps to after it has settled, shows either what lay
// there before or the notice with its words: never an empty box, nor a card still waiting for its
// words.
TEST(FloatingRepaint, EachNoticeShowsItsWordsFromItsFirstFrame) {
    const char* desktop = std::getenv("BRISKO_E2E_DESKTOP");
    ASSERT_TRUE(desktop && std::string(desktop) == "openbox")
        << "runs on a desktop with a window manager and no compositor";
    FakeService svc;
    RealApp app(svc);
    ASSERT_TRUE(save_a_read_grant(app));
    ASSERT_TRUE(app.start(true)) << "no control channel";
    ControlClient& control = app.control();
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const int screen_width = DisplayWidth(display, DefaultScreen(display));
    // The notice's place at the top right (380 × 76 at 16 from the right edge, 36 from the top).
    const int x = screen_width - 380 - 16, y = 36, width = 380, height = 76;
    const auto look = [&] {
        std::vector<unsigned long> pixels;
        XImage* image =
            XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
        if (image == nullptr) return pixels;
        pixels.reserve(static_cast<std::size_t>(width) * height);
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column)
                pixels.push_back(XGetPixel(image, column, row) & 0xFFFFFFul);
        XDestroyImage(image);
        return pixels;
    };

    for (const char* id : {"r1", "r2"}) {
        SCOPED_TRACE(id);
        const std::vector<unsigned long> before = look();
        ASSERT_FALSE(before.empty());
        // Looks from before the request until the notice has shown its words for a while.
        std::vector<Look> looks;
        ASSERT_TRUE(svc.device_send_json(read_request(id, "~/Projects/notes.txt", "always")));
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> shown_since;
        while (std::chrono::steady_clock::now() - start < kGuard) {
            const auto pixels = look();
            Look l{std::chrono::steady_clock::now(), pixels == before, ink_of(pixels)};
            looks.push_back(l);
            if (!l.as_before && !shown_since) shown_since = l.at;
            // Shown for a while, or gone already (a page slow to draw leaves its notice less time).
            if (shown_since && (l.as_before || l.at - *shown_since > 800ms)) break;
        }
        ASSERT_TRUE(shown_since) << "the notice never showed";
        // The notice with its words, as it showed at its fullest.
        std::size_t words = 0;
        for (const Look& l : looks)
            if (!l.as_before) words = std::max(words, l.ink);
        ASSERT_GT(words, 200u) << "the notice never showed its words";
        std::size_t empty = 0;
        std::string where;
        for (const Look& l : looks) {
            if (l.as_before || l.ink * 2 >= words) continue;
            ++empty;
            if (where.size() < 200) {
                where += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            l.at - *shown_since)
                                            .count()) +
                         " ms after it showed (ink " + std::to_string(l.ink) + "); ";
            }
        }
        EXPECT_EQ(empty, 0u) << "of " << looks.size() << " looks, these showed the notice without "
                             << "its words (its words: ink " << words << "): " << where;
        ASSERT_TRUE(svc.wait_message(fake::type_is("result"), kGuard));
        // Gone again before the next: the second notice comes back to a hidden window.
        ASSERT_TRUE(eventually([&] { return !window_visible(control, "notice"); }, kGuard, 50ms));
        ASSERT_TRUE(eventually([&] { return look() == before; }, 10s, 50ms));
    }
    XCloseDisplay(display);
}

}  // namespace
}  // namespace brisko::test
