// The tray icon on an XEmbed tray (tint2) with no StatusNotifier host on the session bus: the icon
// window the tray embeds is read back from the X server in each icon state, on a dark and on a
// light panel, as a person sees it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/notes_hooks.h"
#include "core_env.h"
#include "engine_driver.h"
#include "shell/gtk_shell.h"
#include "stub_notes.h"

// Xlib last: its macros (Status, Bool, None) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef Status
#undef Bool
#undef None

namespace brisko {
const AssetTable& test_assets();

namespace test {
namespace {
using namespace testing_web;

// A tint2 panel of one colour ("#rrggbb") holding only the tray, gone with the object.
class Tint2 {
  public:
    Tint2(const std::filesystem::path& dir, const std::string& colour) {
        const auto rc = dir / "tint2rc";
        std::ofstream(rc) << "rounded = 0\nborder_width = 0\nbackground_color = " << colour
                          << " 100\nborder_color = " << colour
                          << " 100\npanel_items = S\npanel_size = 160 32\n"
                             "panel_background_id = 1\npanel_position = bottom right horizontal\n"
                             "disable_transparency = 1\nsystray_icon_size = 24\n";
        const std::string rc_path = rc.string();
        const char* argv[] = {"tint2", "-c", rc_path.c_str(), nullptr};
        GError* error = nullptr;
        started_ = g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                                 nullptr, nullptr, &pid_, &error);
        EXPECT_TRUE(started_) << (error ? error->message : "");
        if (error) g_error_free(error);
    }
    // Ends tint2 and waits (bounded) until its tray is gone.
    ~Tint2() {
        if (!started_) return;
        ::kill(pid_, SIGTERM);
        g_spawn_close_pid(pid_);
        wait_until([] { return !tray_owned(); }, std::chrono::seconds(20));
    }
    // The tray is up once it owns the screen's tray selection.
    bool wait_tray() const { return wait_until(tray_owned, std::chrono::seconds(60)); }
    static bool tray_owned() {
        Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        return XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) != 0;
    }

  private:
    bool started_ = false;
    GPid pid_ = 0;
};

// The window under `top` whose name (_NET_WM_NAME) starts with `prefix`; the icon window carries
// the tooltip.
Window find_window(Display* x, Window top, const std::string& prefix) {
    Atom type = 0;
    int format = 0;
    unsigned long count_items = 0, after = 0;
    unsigned char* name = nullptr;
    if (XGetWindowProperty(x, top, XInternAtom(x, "_NET_WM_NAME", False), 0, 256, False,
                           XInternAtom(x, "UTF8_STRING", False), &type, &format, &count_items,
                           &after, &name) == Success &&
        name) {
        const bool match =
            std::string(reinterpret_cast<char*>(name), count_items).starts_with(prefix);
        XFree(name);
        if (match) return top;
    }
    char* old_name = nullptr;
    if (XFetchName(x, top, &old_name) && old_name) {
        const bool match = std::string(old_name).starts_with(prefix);
        XFree(old_name);
        if (match) return top;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(x, top, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && found == 0; ++i)
            found = find_window(x, children[i], prefix);
        if (children) XFree(children);
    }
    return found;
}

// The icon window's pixels as greys (0-1), empty while it isn't shown in the tray.
std::vector<double> icon_greys(const std::string& title) {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const Window icon = find_window(x, DefaultRootWindow(x), title);
    XWindowAttributes a{};
    if (icon == 0 || !XGetWindowAttributes(x, icon, &a) || a.map_state != IsViewable ||
        a.width < 16) {
        return {};
    }
    XImage* image = XGetImage(x, icon, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<double> greys;
    for (int py = 0; py < a.height; ++py) {
        for (int px = 0; px < a.width; ++px) {
            const unsigned long p = XGetPixel(image, px, py);
            greys.push_back(
                (0.299 * ((p >> 16) & 0xff) + 0.587 * ((p >> 8) & 0xff) + 0.114 * (p & 0xff)) /
                255.0);
        }
    }
    XDestroyImage(image);
    return greys;
}

// Saves what the X server shows in the window as a PNG, for a reviewer to look at.
void save_window(Window window, const std::string& path) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, window);
    if (!foreign) return;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(foreign, 0, 0, gdk_window_get_width(foreign),
                                                 gdk_window_get_height(foreign));
    if (shot) {
        gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }
    g_object_unref(foreign);
}

// The share of pixels whose grey differs from the panel's by more than 30 %.
double standing_out(const std::vector<double>& greys, double panel) {
    if (greys.empty()) return 0;
    int out = 0;
    for (double g : greys) out += std::abs(g - panel) > 0.3;
    return static_cast<double>(out) / greys.size();
}

// The app starts beside a dark panel, which a light one then replaces (as when a person restarts
// their panel); on each, every state's mark stands out. Pictures of the panel in each state go to
// tray-xembed-<panel>-<state 0-3>.png.
TEST(TrayOnXembed, EachStateShowsOnDarkAndLightPanels) {
    CoreEnv env;
    std::filesystem::create_directories(BRISKO_SCREENSHOT_DIR);
    auto panel = std::make_unique<Tint2>(env.dir.path(), "#1e1e1e");
    ASSERT_TRUE(panel->wait_tray()) << "tint2 didn't take the tray";

    GtkApplication* app =
        gtk_application_new("com.brisko.desktop.xembedtest", G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(app), nullptr, nullptr);
    auto notes = std::make_shared<StubNotes>();
    {
        GtkShell shell(
            app, AppContext{"com.brisko.desktop", "Brisko", "0.1.0", {"brisko"}, &test_assets()},
            Autostart(env.dir.path() / "autostart.desktop", "/bin/true"));
        env.core->notes = notes;
        env.core->config.app_url = "http://127.0.0.1:9/app";
        env.core->shell = &shell;
        shell.attach_core(env.core);
        env.sign_in();
        ASSERT_TRUE(shell.build_tray());

        struct Panel {
            const char* name;
            const char* colour;
            double grey;
        };
        struct Case {
            const char* story;
            int state;
            Status status;
            int busy;
            bool notes;
        };
        const std::vector<Panel> panels{{"dark", "#1e1e1e", 0.118}, {"light", "#f2f2f2", 0.949}};
        const std::vector<Case> cases{
            {"offline", 2, Status::offline, 0, false},
            {"connected", 0, Status::connected, 0, false},
            {"running a request", 1, Status::connected, 1, false},
            {"taking notes", 3, Status::connected, 0, true},
        };
        for (const Panel& p : panels) {
            if (p.colour != panels.front().colour) {
                panel.reset();
                panel = std::make_unique<Tint2>(env.dir.path(), p.colour);
                ASSERT_TRUE(panel->wait_tray()) << "tint2 didn't take the tray";
            }
            std::vector<std::vector<double>> seen;
            for (const Case& c : cases) {
                env.core->status.set(c.status);
                env.core->busy.store(c.busy);
                notes->taking = c.notes;
                shell.refresh_tray();
                // The icon window shows the state's mark: it stands out from the panel and
                // differs from the marks shown before on it.
                std::vector<double> greys;
                const bool shown = wait_until(
                    [&] {
                        greys = icon_greys("Brisko \u00b7 ");
                        if (standing_out(greys, p.grey) < 0.05) return false;
                        for (const auto& before : seen) {
                            if (before == greys) return false;
                        }
                        return true;
                    },
                    std::chrono::seconds(20));
                EXPECT_TRUE(shown)
                    << p.name << " panel, " << c.story << ": " << standing_out(greys, p.grey)
                    << " of the icon's pixels stand out from the panel";
                seen.push_back(greys);
                Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
                if (Window bar = find_window(x, DefaultRootWindow(x), "tint2")) {
                    save_window(bar, std::string(BRISKO_SCREENSHOT_DIR) + "/tray-xembed-" + p.name +
                                         "-" + std::to_string(c.state) + ".png");
                }
            }
        }
        for (auto label : {"main", "settings"}) {
            if (GtkWidget* w = shell.window_widget(label)) gtk_widget_destroy(w);
        }
        env.core->shell = &env.shell;
    }
    g_object_unref(app);
}

}  // namespace
}  // namespace test
}  // namespace brisko

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
