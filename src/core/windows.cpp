#include "core/windows.h"

#include <cmath>

namespace brisko {

int top_right_x(const std::optional<MonitorGeometry>& monitor, int width) {
    if (!monitor || monitor->scale <= 0) return kTopRightFallbackX;
    const double right = monitor->x / monitor->scale + monitor->width / monitor->scale;
    return static_cast<int>(std::lround(right)) - width - kTopRightMargin;
}

namespace {

// The notice and the meeting windows: a card of their own page over everything, on every
// workspace, that never steals the keyboard from what the person is doing.
WindowSpec floating(std::string label, std::string page, int width, int height) {
    WindowSpec s;
    s.label = std::move(label);
    s.page = std::move(page);
    s.width = width;
    s.height = height;
    s.frame = false;
    s.transparent = true;
    s.shadow = false;
    s.resizable = false;
    s.always_on_top = true;
    s.all_workspaces = true;
    s.focus = false;
    s.top_right = true;
    return s;
}

// The explainer and the prompts ask the person something: on top, fixed in size, focused unless
// the caller says otherwise.
WindowSpec question(std::string label, std::string page, std::string title, int width, int height) {
    WindowSpec s;
    s.label = std::move(label);
    s.page = std::move(page);
    s.title = std::move(title);
    s.width = width;
    s.height = height;
    s.centred = true;
    s.overlay_title_bar = true;
    s.resizable = false;
    s.minimizable = false;
    s.maximizable = false;
    s.always_on_top = true;
    s.focus = true;
    return s;
}

}  // namespace

WindowSpec agent_home_window_spec(std::string url) {
    WindowSpec s;
    s.label = kMainWindow;
    s.url = std::move(url);
    s.width = 1280;
    s.height = 820;
    s.min_width = 880;
    s.min_height = 600;
    return s;
}

WindowSpec settings_window_spec() {
    WindowSpec s;
    s.label = kSettingsWindow;
    s.page = "index.html";
    // Apart from Agent Home's "Brisko" in the task list and the window switcher.
    s.title = "Brisko settings";
    s.width = 560;
    s.height = 720;
    s.min_width = 480;
    s.min_height = 560;
    s.centred = true;
    s.overlay_title_bar = true;
    return s;
}

WindowSpec notice_window_spec() {
    WindowSpec s = floating(kNoticeWindow, "notice.html", 380, 76);
    s.focusable = false;
    s.click_through = true;
    return s;
}

WindowSpec hud_window_spec() { return floating(kHudWindow, "hud.html", 360, 64); }

// The page fits the window's height to its card afterwards.
WindowSpec offer_window_spec() { return floating(kOfferWindow, "offer.html", 392, 300); }

WindowSpec explainer_window_spec() {
    return question(kExplainerWindow, "explainer.html", "Before Brisko takes notes", 560, 740);
}

// A prompt opens while the person works in another window, and an agent picks the moment: it shows
// on top, on every workspace, but never takes the keyboard. The person brings it forward (a click,
// the window manager's switch) to answer by keys. A full-screen window can still hide it, so it
// asks for attention where the desktop shows that.
WindowSpec prompt_window_spec(std::string label, std::string page) {
    WindowSpec s =
        question(std::move(label), std::move(page), "Brisko wants to use your laptop", 460, 380);
    s.all_workspaces = true;
    s.focus = false;
    s.demands_attention = true;
    s.settle = kPromptSettle;
    return s;
}

}  // namespace brisko
