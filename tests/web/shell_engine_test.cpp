// The shell the app's way in the real engine: Agent Home in `main` on a loopback app origin with
// its page API and its four commands through the real bridge and dispatcher, other origins kept out
// and their links handed to the opener, events kept from `main`, and the road to signing in from
// the settings window on a first launch. The URL opener is the one piece replaced: it records.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/windows.h"
#include "core_env.h"
#include "engine_driver.h"
#include "shell/folder_chooser.h"
#include "shell/gtk_shell.h"
#include "shell/pointer_event.h"
// Xlib last: its macros (Status, Bool, None) clash with names above, and go again after.
#include <gdk/gdkx.h>
#undef Status
#undef Bool
#undef None

namespace brisko {
const AssetTable& test_assets();

namespace test {
namespace {
using namespace testing_web;

// A page whose whole surface is one link, so a click anywhere follows it.
std::string link_page(const std::string& href) {
    return "<!doctype html><html><head><title>web app</title></head><body style=\"margin:0\">"
           "<a id=\"out\" href=\"" +
           href + "\" style=\"display:block;width:100vw;height:100vh\">out</a></body></html>";
}

// A person's click: pointer motion, press and release on the view, as the display would send.
void click(GtkWidget* widget, int x, int y) {
    for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        send_pointer_event(widget, type, x, y);
    }
}

// A key press and release at the window's focus, as the keyboard would send them.
void key(GtkWidget* widget, guint keyval, GdkModifierType state = GdkModifierType(0)) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        e->key.keyval = keyval;
        e->key.state = state;
        e->key.time = GDK_CURRENT_TIME;
        GdkKeymapKey* keys = nullptr;
        gint n = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                              &n) &&
            n > 0) {
            e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
            e->key.group = static_cast<guint8>(keys[0].group);
        }
        g_free(keys);
        gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
}

// A text property of the window on the X server, as a task list or window manager reads it;
// "<none>" when the window has none.
std::string x_text(GtkWidget* window, const char* name, const char* type) {
    GdkAtom actual = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern(name, FALSE),
                          type ? gdk_atom_intern(type, FALSE) : GDK_NONE, 0, 4096, FALSE, &actual,
                          &format, &length, &data)) {
        return "<none>";
    }
    std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    g_free(data);
    return text;
}

// The icon the window carries on the X server for task lists (_NET_WM_ICON) at its largest size:
// its side and ARGB pixels; side 0 when it has none.
struct XIcon {
    long side = 0;
    std::vector<unsigned long> argb;
    // The pixel at (x, y) of a 64-unit square scaled to the icon.
    unsigned long at(double x, double y) const {
        const auto col = static_cast<long>(x * side / 64), row = static_cast<long>(y * side / 64);
        // Each item is a long holding 32 bits, sign-extended where longs are wider.
        return argb[static_cast<std::size_t>(row * side + col)] & 0xffffffffu;
    }
};
XIcon x_icon(GtkWidget* window) {
    GdkAtom actual = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    XIcon best;
    if (!gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern("_NET_WM_ICON", FALSE),
                          gdk_atom_intern("CARDINAL", FALSE), 0, 1 << 20, FALSE, &actual, &format,
                          &length, &data)) {
        return best;
    }
    // Thirty-two-bit items arrive as longs: width, height, then the pixels, for each size.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    const std::size_t count = static_cast<std::size_t>(length) / sizeof(long);
    for (std::size_t at = 0; at + 2 <= count;) {
        const auto w = static_cast<long>(items[at]), h = static_cast<long>(items[at + 1]);
        const std::size_t end = at + 2 + static_cast<std::size_t>(w * h);
        if (w <= 0 || w != h || end > count) break;
        if (w > best.side) best = {w, std::vector<unsigned long>(items + at + 2, items + end)};
        at = end;
    }
    g_free(data);
    return best;
}

// Whether the window asks the window manager for no decorations of its own (no title bar).
bool undecorated_for_the_window_manager(GtkWidget* window) {
    GdkAtom actual = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern("_MOTIF_WM_HINTS", FALSE),
                          GDK_NONE, 0, 5 * 4, FALSE, &actual, &format, &length, &data)) {
        return false;
    }
    // Thirty-two-bit items arrive as longs; flags, functions, decorations, …
    const auto* hints = reinterpret_cast<const long*>(data);
    const bool none =
        length >= static_cast<gint>(3 * sizeof(long)) && (hints[0] & 2) != 0 && hints[2] == 0;
    g_free(data);
    return none;
}

// A picture of the whole window as the screen shows it: the page with the window's own buttons.
bool window_png(GtkWidget* window, const std::string& path) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                   gdk_window_get_height(gdk));
    if (!pixels) return false;
    const bool saved = gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixels);
    return saved;
}

// The bar of window buttons that floats over a page, or null.
GtkWidget* window_buttons(GtkWidget* window) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (!child || !GTK_IS_OVERLAY(child)) return nullptr;
    GtkWidget* found = nullptr;
    gtk_container_foreach(
        GTK_CONTAINER(child),
        [](GtkWidget* w, gpointer out) {
            if (GTK_IS_HEADER_BAR(w)) *static_cast<GtkWidget**>(out) = w;
        },
        &found);
    return found;
}

class ShellEngine : public testing::Test {
  protected:
    void SetUp() override {
        app_ = gtk_application_new("com.brisko.desktop.enginetest", G_APPLICATION_NON_UNIQUE);
        g_application_register(G_APPLICATION(app_), nullptr, nullptr);
        shell_ = std::make_unique<GtkShell>(
            app_, AppContext{"com.brisko.desktop", "Brisko", "0.1.0", {"brisko"}, &test_assets()},
            Autostart(env_.dir.path() / "autostart.desktop", "/bin/true"));
        shell_->set_url_opener([this](const std::string& url) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            opened_.push_back(url);
            return {};
        });
        env_.core->shell = shell_.get();
    }
    void TearDown() override {
        for (auto label : {"main", "settings"}) {
            if (GtkWidget* w = shell_->window_widget(label)) gtk_widget_destroy(w);
        }
        env_.core->shell = &env_.shell;
        shell_.reset();
        g_object_unref(app_);
    }

    // Wires the shell to the core as the app's set-up does.
    void attach(const std::string& app_url, const std::string& issuer) {
        env_.core->config.app_url = app_url;
        env_.core->config.oidc_issuer = issuer;
        shell_->attach_core(env_.core);
    }
    WebKitWebView* wait_view(const std::string& label) {
        EXPECT_TRUE(wait_until([&] {
            GtkWidget* w = shell_->window_widget(label);
            return w && gtk_widget_get_mapped(w);
        })) << label;
        return shell_->window_view(label);
    }
    // Waits until the view shows a finished page whose address starts with `prefix`. Scripts go
    // in only once the load has ended: one sent while the engine swaps web processes for a
    // navigation is never answered.
    void wait_page(WebKitWebView* view, const std::string& prefix) {
        EXPECT_TRUE(wait_until([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return !webkit_web_view_is_loading(view) && uri && std::string(uri).starts_with(prefix);
        })) << prefix;
        EXPECT_TRUE(wait_until([&] {
            return value_of(view, "return location.href.startsWith(" +
                                      nlohmann::json(prefix).dump() +
                                      ") && document.readyState === 'complete';") == true;
        })) << prefix;
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

    CoreEnv env_;
    GtkApplication* app_ = nullptr;
    std::unique_ptr<GtkShell> shell_;
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

TEST_F(ShellEngine, AgentHomeSeesItsPageApiAndCallsOnlyItsFourCommands) {
    PageServer app;
    attach(app.origin() + "/app", "http://127.0.0.1:9/realms/brisko");
    shell_->show_agent_home(std::nullopt);
    WebKitWebView* main = wait_view("main");
    wait_page(main, app.origin());

    EXPECT_EQ(value_of(main,
                       "return {platform: briskoDesktop.platform, version: "
                       "briskoDesktop.version};"),
              nlohmann::json({{"platform", "linux"}, {"version", "0.1.0"}}));

    // The access token: its error while nobody is signed in, the kept token after.
    EXPECT_EQ(call_error(main, "briskoDesktop.accessToken()"), "not signed in");
    env_.sign_in();
    EXPECT_EQ(call_error(main, "briskoDesktop.accessToken()"), "resolved: \"at-rt-1\"");

    EXPECT_EQ(shell_->window_widget("settings"), nullptr);
    EXPECT_EQ(call_error(main, "briskoDesktop.openSettings()"), "resolved: null");
    EXPECT_NE(wait_view("settings"), nullptr);

    // Any other command, through the same bridge, is refused before it reaches the dispatcher.
    for (const char* refused :
         {"app_state", "sign_in", "sign_out", "open_agent_home", "add_folder", "shell:listen"}) {
        EXPECT_EQ(call_error(main, "window.__BRISKO_BRIDGE__.invoke('" + std::string(refused) +
                                       "', {path: '/tmp'})"),
                  "Command " + std::string(refused) + " not allowed by ACL");
    }
    EXPECT_EQ(current_status(*env_.core), Status::signed_out) << "nothing was run";
    EXPECT_TRUE(has_session(*env_.core));

    // Signing out from Agent Home ends the kept sign-in and closes Agent Home with its page, so
    // the call's answer has nobody to reach (the page calls it after this script's own answer
    // went: a page closed first would have none to give).
    // The command shows settings as its last step, so settings coming back marks its end.
    GtkWidget* settings = shell_->window_widget("settings");
    gtk_widget_hide(settings);
    EXPECT_EQ(value_of(main, "setTimeout(() => briskoDesktop.signOut(), 0); return true;"), true);
    EXPECT_TRUE(wait_until([&] { return shell_->window_widget("main") == nullptr; }));
    EXPECT_FALSE(has_session(*env_.core));
    EXPECT_TRUE(wait_until([&] { return gtk_widget_get_visible(settings); }));
}

TEST_F(ShellEngine, StateChangesReachSettingsAndNeverAgentHome) {
    PageServer app;
    attach(app.origin() + "/app", "http://127.0.0.1:9/realms/brisko");
    shell_->show_agent_home(std::nullopt);
    WebKitWebView* main = wait_view("main");
    wait_page(main, app.origin());
    // Whatever reached main's document would show here.
    value_of(main,
             "window.arrived = 0; document.addEventListener('brisko-bridge-event', () => "
             "window.arrived++); return true;");
    shell_->show_settings();
    WebKitWebView* settings = wait_view("settings");
    ASSERT_TRUE(
        wait_until([&] { return value_of(settings, "return window.probe?.listening;") == true; }));

    emit_state(*env_.core);
    set_status(*env_.core, Status::offline);
    ASSERT_TRUE(
        wait_until([&] { return value_of(settings, "return window.probe.events.length;") == 2; }));
    EXPECT_EQ(value_of(settings, "return window.probe.events.map((e) => e.status);"),
              nlohmann::json({"signed_out", "offline"}));
    // Scripts reach one view in order, so this answer comes after any event sent to main.
    EXPECT_EQ(value_of(main, "return window.arrived;"), 0);
}

TEST_F(ShellEngine, OtherOriginsInAgentHomeSeeNothingAndTheirLinksGoToTheOpener) {
    PageServer other;  // the sign-in provider and, under another path, any other site
    PageServer app(link_page(other.origin() + "/elsewhere"));
    app.at("/app/by-script", "<!doctype html><html><body><script>location.href = '" +
                                 other.origin() +
                                 "/by-script'; window.tried = true;</script>"
                                 "</body></html>");
    attach(app.origin() + "/app", other.origin() + "/realms/brisko");
    shell_->show_agent_home(std::nullopt);
    WebKitWebView* main = wait_view("main");
    wait_page(main, app.origin());
    ASSERT_EQ(value_of(main, "return typeof window.briskoDesktop;"), "object");

    // A page's own script may not send the person anywhere: refused, and nothing opened. (Scripts
    // the test runs count as the person's doing, so the page navigates by itself on load.)
    shell_->show_agent_home("/by-script");
    wait_page(main, app.origin() + "/app/by-script");
    ASSERT_TRUE(
        wait_until([&] { return value_of(main, "return window.tried === true;") == true; }));
    EXPECT_EQ(value_of(main, "return location.href;"), app.origin() + "/app/by-script");
    shell_->show_agent_home("/");
    wait_page(main, app.origin() + "/app/");
    // A click on the link: refused here, handed to the opener.
    click(GTK_WIDGET(main), 20, 20);
    ASSERT_TRUE(wait_until([&] { return !opened().empty(); }));
    // A link that asks for a new window goes the same way.
    value_of(main, "document.getElementById('out').target = '_blank'; return true;");
    click(GTK_WIDGET(main), 20, 20);
    ASSERT_TRUE(wait_until([&] { return opened().size() >= 2; }));
    EXPECT_EQ(opened(), (std::vector<std::string>{other.origin() + "/elsewhere",
                                                  other.origin() + "/elsewhere"}));
    EXPECT_EQ(value_of(main, "return location.href;"), app.origin() + "/app/");

    // The sign-in provider may open in main, and finds neither the page API nor the bridge there.
    value_of(main, "location.href = '" + other.origin() + "/realms/brisko/auth'; return true;");
    wait_page(main, other.origin());
    EXPECT_EQ(
        value_of(main, "return [typeof window.briskoDesktop, typeof window.__BRISKO_BRIDGE__];"),
        nlohmann::json({"undefined", "undefined"}));
    // A forged call finds no taker: the bridge world isn't there either.
    EXPECT_EQ(value_of(main,
                       "return document.dispatchEvent(new CustomEvent('brisko-bridge-call', "
                       "{cancelable: true, detail: JSON.stringify({id: 1, message: "
                       "'{\"cmd\":\"desktop_access_token\"}'})}));"),
              true);
    EXPECT_EQ(opened().size(), 2u);
}

TEST_F(ShellEngine, OnAFirstLaunchTheSettingsWindowStartsTheSignIn) {
    attach("http://127.0.0.1:9/app", "http://127.0.0.1:9/realms/brisko");
    shell_->open_main_ui();
    WebKitWebView* settings = wait_view("settings");
    EXPECT_EQ(shell_->window_widget("main"), nullptr) << "no Agent Home without a sign-in";
    wait_page(settings, "brisko-app://app");

    EXPECT_EQ(
        value_of(settings, "return (await window.__BRISKO_BRIDGE__.invoke('app_state')).status;"),
        "signed_out");
    // The sign-in runs until the browser answers; the page keeps its promise meanwhile.
    value_of(settings,
             "window.signIn = window.__BRISKO_BRIDGE__.invoke('sign_in').then((v) => 'resolved', "
             "(e) => String(e)); return true;");
    ASSERT_TRUE(wait_until([&] { return !opened().empty(); }));
    const std::string url = opened()[0];
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:9/realms/brisko/protocol/openid-connect/auth?"))
        << url;
    EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << url;
    EXPECT_EQ(current_status(*env_.core), Status::signing_in);

    // The person gives up from the same window; the first call then answers. A cancel wakes only
    // a wait that exists, and the browser may have been asked a moment before the wait began.
    ASSERT_TRUE(wait_until([&] {
        EXPECT_EQ(
            value_of(settings, "return await window.__BRISKO_BRIDGE__.invoke('cancel_sign_in');"),
            nullptr);
        return current_status(*env_.core) == Status::signed_out;
    }));
    EXPECT_EQ(value_of(settings, "return await window.signIn;"), "sign-in cancelled");
    EXPECT_EQ(current_status(*env_.core), Status::signed_out);
}

// The floating cards can't be resized by the person; they have the size they open with, even below
// the toolkit's least size of a fixed window (200 px).
TEST_F(ShellEngine, FixedWindowsHaveTheSizeTheyOpenWith) {
    struct Case {
        WindowSpec spec;
        int width;
        int height;
    };
    const std::vector<Case> cases{
        {hud_window_spec(), 360, 64},
        {notice_window_spec(), 380, 76},
        {offer_window_spec(), 392, 300},
    };
    const auto size_is = [&](const std::string& label, int width, int height) {
        return wait_until([&] {
            int w = 0, h = 0;
            gtk_window_get_size(GTK_WINDOW(shell_->window_widget(label)), &w, &h);
            return w == width && h == height;
        });
    };
    for (const Case& c : cases) {
        shell_->open_window(c.spec, [](bool) {});
        ASSERT_NE(wait_view(c.spec.label), nullptr) << c.spec.label;
        EXPECT_TRUE(size_is(c.spec.label, c.width, c.height)) << c.spec.label;
    }
    for (const Case& c : cases) gtk_widget_destroy(shell_->window_widget(c.spec.label));
}

// Every window carries its title and the app's icon on the X server, whatever draws its title
// bar: the task list, the window switcher and the window manager show them. The icon is the brand
// mark: a dark blob with two light eyes on a clear ground.
TEST_F(ShellEngine, EveryWindowCarriesItsTitleAndTheAppsIcon) {
    PageServer app;
    attach(app.origin() + "/app", "http://127.0.0.1:9/realms/brisko");
    struct Case {
        std::string label;
        std::function<void()> open;
        std::string title;
    };
    const auto window = [&](WindowSpec spec) {
        return [this, spec] { shell_->open_window(spec, [](bool) {}); };
    };
    const std::vector<Case> cases{
        {"main", [&] { shell_->show_agent_home(std::nullopt); }, "Brisko"},
        {"settings", [&] { shell_->show_settings(); }, "Brisko settings"},
        {"notice", window(notice_window_spec()), "Brisko"},
        {"meeting-hud", window(hud_window_spec()), "Brisko"},
        {"meeting-offer", window(offer_window_spec()), "Brisko"},
        {"meeting-explainer", window(explainer_window_spec()), "Before Brisko takes notes"},
        {"prompt-r1", window(prompt_window_spec("prompt-r1", "prompt.html?id=r1")),
         "Brisko wants to use your laptop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.open();
        ASSERT_NE(wait_view(c.label), nullptr);
        GtkWidget* w = shell_->window_widget(c.label);
        EXPECT_EQ(x_text(w, "_NET_WM_NAME", "UTF8_STRING"), c.title);
        EXPECT_EQ(x_text(w, "WM_NAME", nullptr), c.title);
        const XIcon icon = x_icon(w);
        ASSERT_GE(icon.side, 48) << "no icon for task lists";
        EXPECT_EQ(icon.at(1, 1) >> 24, 0u) << "the corner is clear";
        EXPECT_EQ(icon.at(32, 16), 0xff0d0d0du) << "the blob";
        EXPECT_EQ(icon.at(23.5, 32), 0xffffffffu) << "an eye";
        EXPECT_EQ(icon.at(40.5, 32), 0xffffffffu) << "an eye";
    }
    for (const Case& c : cases) {
        if (c.label != "main" && c.label != "settings")
            gtk_widget_destroy(shell_->window_widget(c.label));
    }
}

// A page grows its fixed window when it asks to (the prompt does, when its texts need the room).
TEST_F(ShellEngine, APageResizesItsFixedWindow) {
    attach("http://127.0.0.1:9/app", "http://127.0.0.1:9/realms/brisko");
    shell_->open_window(prompt_window_spec("prompt-r1", "prompt.html?id=r1"), [](bool) {});
    WebKitWebView* view = wait_view("prompt-r1");
    wait_page(view, "brisko-app://app/prompt.html");
    EXPECT_EQ(value_of(view,
                       "return await window.__BRISKO_BRIDGE__.invoke('shell:set_size', {width: "
                       "460, height: 520});"),
              nullptr);
    EXPECT_TRUE(wait_until([&] {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(view), &a);
        return a.width == 460 && a.height == 520;
    }));
    EXPECT_TRUE(wait_until([&] { return value_of(view, "return innerHeight;") == 520; }));
    gtk_widget_destroy(shell_->window_widget("prompt-r1"));
}

// A page that widens its window: one placed at the top right (the HUD) grows to the left, its right
// edge and its top staying where they are, and narrows back the same way; any other window keeps
// its top-left corner. Each change lands whole, in one step: no look at the screen finds the window
// moved but not yet resized, or resized where it stood before it moves, and a size asked for while
// the last is still on its way (narrowed right after widening) ends as asked. Run on the bare
// display and under a window manager.
TEST_F(ShellEngine, AWidenedTopRightWindowKeepsItsRightEdge) {
    attach("http://127.0.0.1:9/app", "http://127.0.0.1:9/realms/brisko");
    struct Case {
        WindowSpec spec;
        std::string page;
        bool keeps_right_edge;
    };
    const std::vector<Case> cases{
        {hud_window_spec(), "brisko-app://app/hud.html", true},
        {prompt_window_spec("prompt-r1", "prompt.html?id=r1"), "brisko-app://app/prompt.html",
         false},
    };
    // Where the window lies on the screen, frame included, in one answer of the X server: the
    // place and size of its outermost window below the root (the window manager's frame, or the
    // window itself). GTK's own figures mix a place asked of the server with a size it learns
    // later, and would show states the screen never had.
    const auto frame_of = [](GtkWidget* w) {
        GdkWindow* gdk = gtk_widget_get_window(w);
        Display* display = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
        Window outer = gdk_x11_window_get_xid(gdk);
        for (;;) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display, outer, &root, &parent, &children, &count)) break;
            if (children) XFree(children);
            if (parent == root || parent == 0) break;
            outer = parent;
        }
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(display, outer, &root, &x, &y, &width, &height, &border, &depth);
        return GdkRectangle{x, y, static_cast<int>(width), static_cast<int>(height)};
    };
    const auto text = [](const GdkRectangle& r) {
        return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec.label);
        shell_->open_window(c.spec, [](bool) {});
        WebKitWebView* view = wait_view(c.spec.label);
        ASSERT_NE(view, nullptr);
        wait_page(view, c.page);
        GtkWidget* w = shell_->window_widget(c.spec.label);
        GdkRectangle before{};
        ASSERT_TRUE(wait_until([&] {
            before = frame_of(w);
            return gtk_widget_get_mapped(w) && before.width >= c.spec.width;
        }));
        const int decoration = before.width - c.spec.width;
        const auto kept = [&](const GdkRectangle& r) {
            return r.y == before.y && (c.keeps_right_edge ? r.x + r.width == before.x + before.width
                                                          : r.x == before.x);
        };
        const int narrow = c.spec.width;
        const int wide = narrow + 90;
        // The widths a page asks for, in one go or each once the last was answered (which comes
        // before the window manager has shown it); the window ends with the last. Each step ends at
        // a width neither the window starts it with nor the step passes through, so the window's
        // end is its own.
        struct Step {
            std::vector<int> widths;
            bool in_turn = false;
        };
        const std::vector<Step> steps{
            {{wide}},
            {{narrow}},
            {{wide, narrow + 30}},
            {{wide, narrow, wide, narrow + 60}},
            {{wide, narrow + 30}, true},
            {{wide, narrow, wide, narrow + 60}, true},
        };
        for (const Step& step : steps) {
            const std::vector<int>& widths = step.widths;
            std::string script;
            for (int width : widths) {
                const std::string call =
                    "window.__BRISKO_BRIDGE__.invoke('shell:set_size', {width: " +
                    std::to_string(width) + ", height: " + std::to_string(c.spec.height) + "})";
                script += step.in_turn ? "await " + call + ";" : "calls.push(" + call + ");";
            }
            SCOPED_TRACE(script);
            EXPECT_EQ(value_of(view, "const calls = [];" + script +
                                         "for (const call of calls) await call; return null;"),
                      nullptr);
            GdkRectangle after{};
            std::optional<GdkRectangle> moved;
            const bool resized = wait_until([&] {
                after = frame_of(w);
                if (!moved && !kept(after)) moved = after;
                return after.width == widths.back() + decoration && kept(after);
            });
            EXPECT_TRUE(resized) << "before " << text(before) << "; after " << text(after);
            EXPECT_FALSE(moved) << "seen out of place: " << text(*moved);
            // The page gets the width too, and meanwhile the window stays as it ended: nothing
            // takes it back to a size on the way.
            std::optional<GdkRectangle> left;
            EXPECT_TRUE(wait_until([&] {
                const GdkRectangle now = frame_of(w);
                if (!left && (now.width != widths.back() + decoration || !kept(now))) left = now;
                return value_of(view, "return innerWidth;") == widths.back();
            }));
            EXPECT_FALSE(left) << "then seen at: " << text(*left);
        }
        gtk_widget_destroy(w);
    }
}

// A window manager of the test's own that maps every window and gives a window no wider than
// `most_width`, the way a manager fits windows to a layout or a screen. Served from the main loop.
class FittingWindowManager {
  public:
    explicit FittingWindowManager(int most_width) : most_width_(most_width) {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return;
        refused_ = false;
        XErrorHandler previous = XSetErrorHandler([](::Display*, XErrorEvent*) {
            refused_ = true;  // another window manager runs
            return 0;
        });
        XSelectInput(display_, DefaultRootWindow(display_),
                     SubstructureRedirectMask | SubstructureNotifyMask);
        XSync(display_, False);
        XSetErrorHandler(previous);
        if (refused_) return;
        GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(display_));
        watch_ = g_io_add_watch(channel, G_IO_IN, serve, this);
        g_io_channel_unref(channel);
        serving_ = true;
    }
    ~FittingWindowManager() {
        if (watch_ != 0) g_source_remove(watch_);
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool serving() const { return serving_; }
    // The widths asked of it, in order.
    const std::vector<int>& asked() const { return asked_; }

  private:
    static gboolean serve(GIOChannel*, GIOCondition, gpointer self) {
        auto* wm = static_cast<FittingWindowManager*>(self);
        while (XPending(wm->display_) > 0) {
            XEvent event;
            XNextEvent(wm->display_, &event);
            if (event.type == MapRequest) {
                XMapWindow(wm->display_, event.xmaprequest.window);
            } else if (event.type == ConfigureRequest) {
                const XConfigureRequestEvent& r = event.xconfigurerequest;
                XWindowChanges changes{};
                changes.x = r.x;
                changes.y = r.y;
                changes.width = r.width;
                changes.height = r.height;
                if (r.value_mask & CWWidth) {
                    wm->asked_.push_back(r.width);
                    changes.width = std::min(r.width, wm->most_width_);
                }
                XConfigureWindow(wm->display_, r.window,
                                 r.value_mask & (CWX | CWY | CWWidth | CWHeight), &changes);
            }
        }
        XFlush(wm->display_);
        return G_SOURCE_CONTINUE;
    }

    static inline bool refused_ = false;
    ::Display* display_ = nullptr;
    guint watch_ = 0;
    bool serving_ = false;
    int most_width_;
    std::vector<int> asked_;
};

// A window manager that gives a floating card less than its page asks for: the window settles at
// the size it was given, its page learns that size, and the page's next size goes out as asked.
TEST_F(ShellEngine, AFixedWindowTakesTheSizeTheWindowManagerGaveItInsteadOfWaitingForTheOneAsked) {
    const WindowSpec spec = hud_window_spec();
    FittingWindowManager wm(spec.width + 40);
    if (!wm.serving()) GTEST_SKIP() << "another window manager runs";
    attach("http://127.0.0.1:9/app", "http://127.0.0.1:9/realms/brisko");
    shell_->open_window(spec, [](bool) {});
    WebKitWebView* view = wait_view(spec.label);
    ASSERT_NE(view, nullptr);
    wait_page(view, "brisko-app://app/hud.html");
    const auto ask_width = [&](int width) {
        EXPECT_EQ(
            value_of(view, "await window.__BRISKO_BRIDGE__.invoke('shell:set_size', {width: " +
                               std::to_string(width) + ", height: " + std::to_string(spec.height) +
                               "}); return null;"),
            nullptr);
    };
    ask_width(spec.width + 90);
    EXPECT_TRUE(wait_until([&] { return value_of(view, "return innerWidth;") == spec.width + 40; }))
        << value_of(view, "return innerWidth;");
    // Not left waiting for the size it asked: the next goes to the window manager, and is given.
    ask_width(spec.width + 20);
    EXPECT_TRUE(wait_until([&] { return value_of(view, "return innerWidth;") == spec.width + 20; }))
        << value_of(view, "return innerWidth;");
    EXPECT_TRUE(std::ranges::find(wm.asked(), spec.width + 20) != wm.asked().end());
    gtk_widget_destroy(shell_->window_widget(spec.label));
}

// The windows with an overlay title bar have no title bar above their page: the page fills the
// window from its top edge, the window manager is asked for no decorations, and the window's
// buttons float at the right end of the page's 44 px strip. Pictures, light and dark, of settings
// and a prompt with the shipped pages.
TEST_F(ShellEngine, OverlayTitleBarWindowsShowThePageFromTheirTopEdge) {
    shell_.reset();
    shell_ = std::make_unique<GtkShell>(
        app_, AppContext{"com.brisko.desktop", "Brisko", "0.1.0", {"brisko"}, nullptr},
        Autostart(env_.dir.path() / "autostart.desktop", "/bin/true"));
    env_.core->shell = shell_.get();
    env_.sign_in();
    attach("http://127.0.0.1:9/app", "http://127.0.0.1:9/realms/brisko");
    const std::string shots = BRISKO_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);
    struct Case {
        std::string label;
        std::function<void()> open;
        int width;
        int height;
        std::string ready;
    };
    const std::vector<Case> cases{
        {"settings", [&] { shell_->show_settings(); }, 560, 720,
         "document.querySelector('#app .app') !== null"},
        {"prompt-r1",
         [&] {
             shell_->open_window(prompt_window_spec("prompt-r1", "prompt.html?id=r1"), [](bool) {});
         },
         460, 380, "document.querySelector('#app .prompt') !== null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.open();
        WebKitWebView* view = wait_view(c.label);
        ASSERT_NE(view, nullptr);
        wait_page(view, "brisko-app://app/");
        GtkWidget* window = shell_->window_widget(c.label);
        // The page draws from the first snapshot that reaches it.
        ASSERT_TRUE(wait_until([&] {
            emit_state(*env_.core);
            return value_of(view, "return " + c.ready + ";") == true;
        }));

        EXPECT_TRUE(undecorated_for_the_window_manager(window));
        GtkAllocation page;
        gtk_widget_get_allocation(GTK_WIDGET(view), &page);
        EXPECT_EQ(page.width, c.width);
        EXPECT_EQ(page.height, c.height);
        // Nothing above the page but the window's own edge.
        int x = 0, y = 0;
        ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(view), window, 0, 0, &x, &y));
        GdkWindow* gdk = gtk_widget_get_window(window);
        // Nothing above the page but the window's own edge, as wide as at the bottom.
        EXPECT_LE(y, 8) << "a bar above the page";
        EXPECT_EQ(gdk_window_get_height(gdk) - c.height, 2 * y) << "a bar above the page";

        GtkWidget* buttons = window_buttons(window);
        ASSERT_NE(buttons, nullptr);
        int bx = 0, by = 0;
        ASSERT_TRUE(gtk_widget_translate_coordinates(buttons, GTK_WIDGET(view), 0, 0, &bx, &by));
        GtkAllocation bar;
        gtk_widget_get_allocation(buttons, &bar);
        EXPECT_GE(by, 0);
        EXPECT_LE(by + bar.height, 44);
        EXPECT_EQ(bx + bar.width, c.width);
        // The page's content starts right under the strip.
        EXPECT_EQ(value_of(view,
                           "return document.querySelector('.drag').getBoundingClientRect()"
                           ".bottom;"),
                  44);

        for (bool dark : {false, true}) {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                         nullptr);
            ASSERT_TRUE(wait_until([&] {
                return value_of(view,
                                std::string("return matchMedia('(prefers-color-scheme: dark)')"
                                            ".matches === ") +
                                    (dark ? "true" : "false") +
                                    " && document.fonts.status === 'loaded' && "
                                    "document.getAnimations().every((a) => a.playState !== "
                                    "'running' || a.effect?.getTiming().iterations === "
                                    "Infinity);") == true;
            }));
            // Two frames, so the screen shows what the page now draws.
            value_of(view,
                     "await new Promise((r) => requestAnimationFrame(() => "
                     "requestAnimationFrame(r))); return true;");
            while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
            const std::string path = shots + "/window-" + c.label.substr(0, c.label.find('-')) +
                                     (dark ? "-dark.png" : "-light.png");
            EXPECT_TRUE(window_png(window, path)) << path;
        }
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE,
                     nullptr);
    }
    gtk_widget_destroy(shell_->window_widget("prompt-r1"));
}

TEST(FolderChooser, ATypedPathNamesTheFolderItSays) {
    TempDir root;
    std::filesystem::create_directories(root / "Projects" / "alpha");
    TempDir::write(root / "notes.txt", "x");
    const std::string r = root.path().string();
    const std::optional<std::string> home = r;
    struct Case {
        std::string typed;
        std::string current;
        std::optional<std::string> folder;
    };
    const std::vector<Case> cases{
        {r + "/Projects/", "/", r + "/Projects"},
        {r + "/Projects", "/", r + "/Projects"},
        {r + "/Projects//", "/", r + "/Projects"},
        {"Projects/", r, r + "/Projects"},
        {"~/Projects/", "/", r + "/Projects"},
        {"~", "/", r},
        {"/", r, "/"},
        {r + "/Projects/al", "/", std::nullopt},  // a beginning of a name, not a folder
        {r + "/notes.txt", "/", std::nullopt},    // a file
        {"", r, std::nullopt},
        {"Projects", "", std::nullopt},  // relative, with no folder shown
    };
    for (const Case& c : cases) {
        EXPECT_EQ(typed_folder_path(c.typed, c.current, home), c.folder) << c.typed;
    }
    EXPECT_EQ(typed_folder_path("~/Projects", "/", std::nullopt), std::nullopt);
}

// The folder chooser takes a path typed into its location line (Ctrl+L) with Enter, with or
// without a trailing slash, whatever completion it offers after the typed text.
TEST_F(ShellEngine, TheFolderChooserTakesATypedPath) {
    TempDir root;
    for (const char* dir : {"Projects/alpha", "Projects/alpine", "Solo/only"}) {
        std::filesystem::create_directories(root / dir);
    }
    const std::string r = root.path().string();
    // The folder's path up to the test's own folder is pasted (typed through the system's
    // temporary folder, the completions of its many neighbours would get in the way); the rest
    // is typed.
    struct Case {
        std::string pasted;
        std::string typed;
        std::string chosen;
    };
    const std::vector<Case> cases{
        {r + "/", "Projects/", r + "/Projects"},  // offers "alp" after it
        {r + "/", "Projects", r + "/Projects"},   // offers "/"
        {r + "/", "Solo/", r + "/Solo"},          // offers "only/"
        {"", "Solo/", r + "/Solo"},               // inside the folder the chooser shows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pasted + c.typed);
        std::optional<FolderChoice> answer;
        shell_->pick_folder({"Choose a folder your agents can use", r},
                            [&](FolderChoice choice) { answer = std::move(choice); });
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(wait_until([&] {
            GList* all = gtk_window_list_toplevels();
            for (GList* it = all; it; it = it->next) {
                GtkWidget* w = GTK_WIDGET(it->data);
                if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_mapped(w) &&
                    !g_object_get_data(G_OBJECT(w), "test-used")) {
                    dialog = w;
                }
            }
            g_list_free(all);
            return dialog != nullptr;
        }));
        ASSERT_TRUE(wait_until([&] {
            gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            const bool there = shown && r == shown;
            g_free(shown);
            return there;
        }));
        g_object_set_data(G_OBJECT(dialog), "test-used", GINT_TO_POINTER(1));
        key(dialog, GDK_KEY_l, GDK_CONTROL_MASK);
        GtkWidget* entry = gtk_window_get_focus(GTK_WINDOW(dialog));
        ASSERT_TRUE(entry && GTK_IS_ENTRY(entry));
        // Typed as a person types: the chooser may offer a completion after the text, selected,
        // or list the folder the text ends in; Enter takes the typed folder all the same.
        gtk_entry_set_text(GTK_ENTRY(entry), c.pasted.c_str());
        gtk_editable_set_position(GTK_EDITABLE(entry), -1);
        for (char ch : c.typed) {
            key(dialog, gdk_unicode_to_keyval(static_cast<guchar>(ch)));
            while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        }
        key(dialog, GDK_KEY_Return);
        ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
        ASSERT_TRUE(answer->has_value()) << answer->error();
        EXPECT_EQ(answer->value(), std::optional<std::string>(c.chosen));
        wait_until([&] { return !gtk_widget_get_mapped(dialog); });
    }
}

}  // namespace
}  // namespace test
}  // namespace brisko

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
