// The windows by label: each one's spec, and the top-right placement.
#include "core/windows.h"

#include <gtest/gtest.h>

namespace brisko {
namespace {

// Reading MonitorGeometry as x, y, width, height and scale, the expected values fit x = monitor x
// + monitor width / scale − window width − 16. For example, 2880 / 2 − 380 − 16 = 1044, and 1920 +
// 1600 − 380 − 16 = 3124.
TEST(Windows, TopRightPlacement) {
    struct Case {
        std::optional<MonitorGeometry> monitor;
        int width;
        int x;
    };
    // With no monitor, or with a scale of 0, the position does not come from the monitor: a window
    // 380 wide is expected at 1200 in both cases.
    const std::vector<Case> cases = {
        {MonitorGeometry{0, 0, 2880, 1800, 2}, 380, 1044},
        {MonitorGeometry{0, 0, 2880, 1800, 2}, 360, 1064},
        {MonitorGeometry{0, 0, 2880, 1800, 2}, 392, 1032},
        {MonitorGeometry{1920, 0, 1600, 900, 1}, 380, 3124},
        {std::nullopt, 380, 1200},
        {MonitorGeometry{0, 0, 1600, 900, 0}, 380, 1200},
    };
    for (const auto& c : cases) EXPECT_EQ(top_right_x(c.monitor, c.width), c.x) << c.width;
    EXPECT_EQ(kTopRightY, 36);
}

// What each window must look like; a field left out takes the value most windows have.
struct Look {
    // The spec under test; every other field is a value it must equal.
    WindowSpec spec;
    std::string label;
    // A window loads either a page or a url. Only main has a url; every other window has a page.
    std::string page{};
    std::string url{};
    std::string title = "Brisko";
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool top_right = false;
    bool centred = false;
    bool resizable = false;
    bool on_top = false;
    bool focus = false;
    bool focusable = false;
    bool frame = false;
    bool overlay = false;
    // Also stands for maximizable: the loop requires both flags to equal it.
    bool minimizable = false;
    bool transparent = false;
    bool shadow = false;
    bool all_workspaces = false;
    // Only the notice window lets clicks pass through.
    bool click_through = false;
    bool demands_attention = false;
};

TEST(Windows, EveryLabelHasItsSpec) {
    // Each entry lists only the fields that differ from the defaults. The prompt spec's label and
    // page come from its arguments, and the test expects them back unchanged.
    const std::vector<Look> looks = {
        {.spec = agent_home_window_spec("https://app.example/help"),
         .label = "main",
         .url = "https://app.example/help",
         .width = 1280,
         .height = 820,
         .min_width = 880,
         .min_height = 600,
         .resizable = true,
         .focus = true,
         .focusable = true,
         .frame = true,
         .minimizable = true,
         .shadow = true},
        {.spec = settings_window_spec(),
         .label = "settings",
         .page = "index.html",
         .title = "Brisko settings",
         .width = 560,
         .height = 720,
         .min_width = 480,
         .min_height = 560,
         .centred = true,
         .resizable = true,
         .focus = true,
         .focusable = true,
         .frame = true,
         .overlay = true,
         .minimizable = true,
         .shadow = true},
        {.spec = notice_window_spec(),
         .label = "notice",
         .page = "notice.html",
         .width = 380,
         .height = 76,
         .top_right = true,
         .on_top = true,
         .minimizable = true,
         .transparent = true,
         .all_workspaces = true,
         .click_through = true},
        {.spec = hud_window_spec(),
         .label = "meeting-hud",
         .page = "hud.html",
         .width = 360,
         .height = 64,
         .top_right = true,
         .on_top = true,
         .focusable = true,
         .minimizable = true,
         .transparent = true,
         .all_workspaces = true},
        {.spec = offer_window_spec(),
         .label = "meeting-offer",
         .page = "offer.html",
         .width = 392,
         .height = 300,
         .top_right = true,
         .on_top = true,
         .focusable = true,
         .minimizable = true,
         .transparent = true,
         .all_workspaces = true},
        {.spec = explainer_window_spec(),
         .label = "meeting-explainer",
         .page = "explainer.html",
         .title = "Before Brisko takes notes",
         .width = 560,
         .height = 740,
         .centred = true,
         .on_top = true,
         .focus = true,
         .focusable = true,
         .frame = true,
         .overlay = true,
         .shadow = true},
        {.spec = prompt_window_spec("prompt-r1", "prompt.html?id=r1"),
         .label = "prompt-r1",
         .page = "prompt.html?id=r1",
         .title = "Brisko wants to use your laptop",
         .width = 460,
         .height = 380,
         .centred = true,
         .on_top = true,
         .focus = false,
         .focusable = true,
         .frame = true,
         .overlay = true,
         .shadow = true,
         .all_workspaces = true,
         .demands_attention = true},
    };
    // Every WindowSpec field that Look covers is compared, so a change to any spec must be
    // mirrored in its entry here.
    for (const auto& l : looks) {
        const WindowSpec& s = l.spec;
        // Names the window in any failure from the checks below.
        SCOPED_TRACE(l.label);
        EXPECT_EQ(s.label, l.label);
        EXPECT_EQ(s.page, l.page);
        EXPECT_EQ(s.url, l.url);
        EXPECT_EQ(s.title, l.title);
        EXPECT_EQ(s.width, l.width);
        EXPECT_EQ(s.height, l.height);
        EXPECT_EQ(s.min_width, l.min_width);
        EXPECT_EQ(s.min_height, l.min_height);
        EXPECT_EQ(s.top_right, l.top_right);
        EXPECT_EQ(s.centred, l.centred);
        EXPECT_EQ(s.resizable, l.resizable);
        // Look's on_top and overlay map to the spec's always_on_top and overlay_title_bar.
        EXPECT_EQ(s.always_on_top, l.on_top);
        EXPECT_EQ(s.focus, l.focus);
        EXPECT_EQ(s.focusable, l.focusable);
        EXPECT_EQ(s.frame, l.frame);
        EXPECT_EQ(s.overlay_title_bar, l.overlay);
        EXPECT_EQ(s.minimizable, l.minimizable);
        // Look has no field for maximizable, so a spec whose maximizable and minimizable differ
        // fails here.
        EXPECT_EQ(s.maximizable, l.minimizable);
        EXPECT_EQ(s.transparent, l.transparent);
        EXPECT_EQ(s.shadow, l.shadow);
        EXPECT_EQ(s.all_workspaces, l.all_workspaces);
        EXPECT_EQ(s.click_through, l.click_through);
        EXPECT_EQ(s.demands_attention, l.demands_attention);
    }
}

}  // namespace
}  // namespace brisko
