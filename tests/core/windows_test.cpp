// The windows by label: each one's spec, and the top-right placement.
#include "core/windows.h"

#include <gtest/gtest.h>

namespace brisko {
namespace {

TEST(Windows, TopRightPlacement) {
    struct Case {
        std::optional<MonitorGeometry> monitor;
        int width;
        int x;
    };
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

struct Look {
    WindowSpec spec;
    std::string label, page, url, title;
    int width, height, min_width, min_height;
    bool top_right, centred, resizable, on_top, focus, focusable, frame, overlay, minimizable,
        transparent, shadow, all_workspaces, click_through;
};

TEST(Windows, EveryLabelHasItsSpec) {
    const std::vector<Look> looks = {
        // spec, label, page, url, title, w, h, min w, min h, top right, centred, resizable,
        // on top, focus, focusable, frame, overlay, minimizable, transparent, shadow,
        // all workspaces, click-through
        {agent_home_window_spec("https://app.example/help"),
         "main",
         "",
         "https://app.example/help",
         "Brisko",
         1280,
         820,
         880,
         600,
         false,
         false,
         true,
         false,
         true,
         true,
         true,
         false,
         true,
         false,
         true,
         false,
         false},
        {settings_window_spec(),
         "settings",
         "index.html",
         "",
         "Brisko",
         560,
         720,
         480,
         560,
         false,
         true,
         true,
         false,
         true,
         true,
         true,
         true,
         true,
         false,
         true,
         false,
         false},
        {notice_window_spec(),
         "notice",
         "notice.html",
         "",
         "Brisko",
         380,
         76,
         0,
         0,
         true,
         false,
         false,
         true,
         false,
         false,
         false,
         false,
         true,
         true,
         false,
         true,
         true},
        {float_window_spec("meeting-hud", "hud.html", 360, 64),
         "meeting-hud",
         "hud.html",
         "",
         "Brisko",
         360,
         64,
         0,
         0,
         true,
         false,
         false,
         true,
         false,
         true,
         false,
         false,
         true,
         true,
         false,
         true,
         false},
        {float_window_spec("meeting-offer", "offer.html", 392, 300),
         "meeting-offer",
         "offer.html",
         "",
         "Brisko",
         392,
         300,
         0,
         0,
         true,
         false,
         false,
         true,
         false,
         true,
         false,
         false,
         true,
         true,
         false,
         true,
         false},
        {explainer_window_spec(),
         "meeting-explainer",
         "explainer.html",
         "",
         "Before Brisko takes notes",
         560,
         740,
         0,
         0,
         false,
         true,
         false,
         true,
         true,
         true,
         true,
         true,
         false,
         false,
         true,
         false,
         false},
        {prompt_window_spec("prompt-r1", "prompt.html?id=r1"),
         "prompt-r1",
         "prompt.html?id=r1",
         "",
         "Brisko wants to use your laptop",
         460,
         380,
         0,
         0,
         false,
         true,
         false,
         true,
         true,
         true,
         true,
         true,
         false,
         false,
         true,
         true,
         false},
    };
    for (const auto& l : looks) {
        const WindowSpec& s = l.spec;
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
        EXPECT_EQ(s.always_on_top, l.on_top);
        EXPECT_EQ(s.focus, l.focus);
        EXPECT_EQ(s.focusable, l.focusable);
        EXPECT_EQ(s.frame, l.frame);
        EXPECT_EQ(s.overlay_title_bar, l.overlay);
        EXPECT_EQ(s.minimizable, l.minimizable);
        EXPECT_EQ(s.maximizable, l.minimizable);
        EXPECT_EQ(s.transparent, l.transparent);
        EXPECT_EQ(s.shadow, l.shadow);
        EXPECT_EQ(s.all_workspaces, l.all_workspaces);
        EXPECT_EQ(s.click_through, l.click_through);
    }
}

}  // namespace
}  // namespace brisko
