// The real GTK windows under a virtual display of a known size (1600 × 900): where the floating
// windows go, how each is built, reuse by label, close requests, and opens that a close overtook.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/windows.h"
#include "core_env.h"
#include "shell/gtk_shell.h"
#include "testing/eventually.h"

namespace brisko::test {
namespace {

// Runs the main loop until `cond` holds (a real-time hang guard only).
bool pump_until(const std::function<bool()>& cond) {
    return eventually(cond, std::chrono::seconds(20),
                      [] { g_main_context_iteration(nullptr, FALSE); });
}

struct ShellEnv {
    ShellEnv()
        : app(gtk_application_new("com.brisko.desktop.windowtest", G_APPLICATION_NON_UNIQUE)),
          shell(app, AppContext{"com.brisko.desktop", "Brisko", "0.1.0", {"brisko"}, {}},
                Autostart(env.dir.path() / "autostart.desktop", "/bin/true")) {
        g_application_register(G_APPLICATION(app), nullptr, nullptr);
        env.core->shell = &shell;
        env.core->config.app_url = "http://127.0.0.1:9/app";
        shell.set_core(env.core);
    }
    ~ShellEnv() {
        for (auto label : {"main", "settings", "notice", "meeting-hud", "meeting-explainer"}) {
            if (GtkWidget* w = shell.window_widget(label)) gtk_widget_destroy(w);
        }
        env.core->shell = &env.shell;
        g_object_unref(app);
    }
    GtkWidget* wait_window(const std::string& label) {
        GtkWidget* w = nullptr;
        pump_until([&] {
            w = shell.window_widget(label);
            return w && gtk_widget_get_mapped(w);
        });
        return w;
    }
    std::pair<int, int> origin(GtkWidget* w) {
        int x = -1, y = -1;
        pump_until([&] {
            gdk_window_get_root_origin(gtk_widget_get_window(w), &x, &y);
            return x >= 0;
        });
        return {x, y};
    }

    CoreEnv env;
    GtkApplication* app;
    GtkShell shell;
};

TEST(ShellWindows, FloatingWindowsAtTheTopRightOfAKnownScreen) {
    ShellEnv s;
    auto monitor = GtkShell::monitor_geometry();
    ASSERT_TRUE(monitor);
    ASSERT_EQ(monitor->width, 1600) << "run under a 1600 × 900 screen";

    s.shell.show_notice(NoticeDetails{"Ada", "seed", "Reading notes.txt"});
    GtkWidget* notice = s.wait_window("notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(s.origin(notice), std::make_pair(1600 - 380 - 16, 36));
    EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(notice)));
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(notice)));
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(notice)));
    GdkScreen* screen = gtk_widget_get_screen(notice);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        rgba && gdk_screen_is_composited(screen)) {
        EXPECT_EQ(gtk_widget_get_visual(notice), rgba) << "transparent where the screen can";
    } else {
        // No compositor to blend it (this virtual display has none): an opaque window.
        EXPECT_EQ(gtk_widget_get_visual(notice), gdk_screen_get_system_visual(screen));
    }

    s.shell.open_window(hud_window_spec(), {});
    GtkWidget* hud = s.wait_window("meeting-hud");
    ASSERT_NE(hud, nullptr);
    EXPECT_EQ(s.origin(hud), std::make_pair(1600 - 360 - 16, 36));
    EXPECT_TRUE(gtk_window_get_accept_focus(GTK_WINDOW(hud)));
    EXPECT_FALSE(gtk_window_get_focus_on_map(GTK_WINDOW(hud)));

    // Asked for again: the same window, not moved.
    gtk_window_move(GTK_WINDOW(hud), 100, 200);
    s.origin(hud);
    pump_until([&] {
        int x, y;
        gdk_window_get_root_origin(gtk_widget_get_window(hud), &x, &y);
        return x == 100;
    });
    s.shell.open_window(hud_window_spec(), {});
    EXPECT_EQ(s.shell.window_widget("meeting-hud"), hud);
    EXPECT_EQ(s.origin(hud).first, 100);
}

TEST(ShellWindows, SettingsAndAgentHomeHideOnCloseAndComeBack) {
    ShellEnv s;
    s.shell.show_settings();
    GtkWidget* settings = s.wait_window("settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_NE(gtk_window_get_titlebar(GTK_WINDOW(settings)), nullptr) << "overlay title bar";
    // The task list and the window switcher tell the two main windows apart by their titles.
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(settings)), "Brisko settings");
    gtk_window_close(GTK_WINDOW(settings));
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(settings); }));
    EXPECT_EQ(s.shell.window_widget("settings"), settings) << "hidden, not destroyed";
    s.shell.show_settings();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(settings); }));
    EXPECT_EQ(s.shell.window_widget("settings"), settings);
    // Left closed for a while, it goes with its page; asked for again, it is built anew.
    gtk_window_close(GTK_WINDOW(settings));
    ASSERT_TRUE(pump_until([&] { return s.shell.window_widget("settings") == nullptr; }));
    s.shell.show_settings();
    GtkWidget* again = s.wait_window("settings");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(again));

    s.shell.show_agent_home(std::nullopt);
    GtkWidget* main = s.wait_window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(main)), "Brisko");
    EXPECT_STREQ(webkit_web_view_get_uri(s.shell.window_view("main")), "http://127.0.0.1:9/app");
    gtk_window_close(GTK_WINDOW(main));
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(main); }));
    // A route that isn't a path moves nothing; a path navigates.
    s.shell.show_agent_home("@evil.example");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(main); }));
    EXPECT_STREQ(webkit_web_view_get_uri(s.shell.window_view("main")), "http://127.0.0.1:9/app");
    s.shell.show_agent_home("/help");
    EXPECT_STREQ(webkit_web_view_get_uri(s.shell.window_view("main")),
                 "http://127.0.0.1:9/app/help");
}

TEST(ShellWindows, OtherWindowsCloseAndTheirHandlersAnswer) {
    ShellEnv s;
    int declined = 0;
    WindowSpec spec = explainer_window_spec();
    spec.on_close_request = [&] { ++declined; };
    s.shell.open_window(spec, {});
    GtkWidget* explainer = s.wait_window("meeting-explainer");
    ASSERT_NE(explainer, nullptr);
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(explainer)));
    gtk_window_close(GTK_WINDOW(explainer));
    ASSERT_TRUE(pump_until([&] { return s.shell.window_widget("meeting-explainer") == nullptr; }));
    EXPECT_EQ(declined, 1);

    // A destroy raises no close request.
    s.shell.open_window(spec, {});
    ASSERT_NE(s.wait_window("meeting-explainer"), nullptr);
    s.shell.destroy_window("meeting-explainer");
    ASSERT_TRUE(pump_until([&] { return s.shell.window_widget("meeting-explainer") == nullptr; }));
    EXPECT_EQ(declined, 1);
}

// Opens and closes asked for before the main thread gets to them, as a flood of prompts withdrawn
// at once asks: an open that a later close overtook builds nothing (its `done` never hears), an
// open asked after the close still shows.
TEST(ShellWindows, AWindowClosedBeforeItOpenedIsNeverBuilt) {
    struct Case {
        std::string label;
        std::string steps;  // o: open, c: close, in the order asked
        int shown;          // opens whose window came on screen
        bool left_open;
    };
    const std::vector<Case> cases{
        {"prompt-oc", "oc", 0, false},  {"prompt-ococ", "ococ", 0, false},
        {"prompt-oco", "oco", 1, true}, {"prompt-co", "co", 1, true},
        {"prompt-o", "o", 1, true},
    };
    ShellEnv s;
    std::map<std::string, int> shown;
    // Asked from another thread, as the request tasks ask, while the main thread holds its
    // context as its loop does and is busy: nothing runs until the loop turns.
    bool last = false;
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    std::thread asker([&] {
        for (const auto& c : cases) {
            for (char step : c.steps) {
                if (step == 'o') {
                    s.shell.open_window(prompt_window_spec(c.label, "prompt.html?id=x"),
                                        [&shown, label = c.label](bool on) {
                                            if (on) ++shown[label];
                                        });
                } else {
                    s.shell.close_window(c.label);
                }
            }
        }
        // Asked last, so built after every window asked before it.
        s.shell.open_window(prompt_window_spec("prompt-last", "prompt.html?id=x"),
                            [&](bool) { last = true; });
    });
    asker.join();
    g_main_context_release(nullptr);
    ASSERT_TRUE(pump_until([&] { return last; }));
    for (const auto& c : cases) {
        EXPECT_EQ(shown[c.label], c.shown) << c.label;
        EXPECT_EQ(s.shell.window_widget(c.label) != nullptr, c.left_open) << c.label;
    }
    for (const auto& c : cases) s.shell.destroy_window(c.label);
    s.shell.destroy_window("prompt-last");
    pump_until([&] {
        for (const auto& c : cases)
            if (s.shell.window_widget(c.label)) return false;
        return s.shell.window_widget("prompt-last") == nullptr;
    });
}

}  // namespace
}  // namespace brisko::test

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
