// The shell the app's way in the real engine: Agent Home in `main` on a loopback app origin with
// its page API and its four commands through the real bridge and dispatcher, other origins kept out
// and their links handed to the opener, events kept from `main`, and the road to signing in from
// the settings window on a first launch. The URL opener is the one piece replaced: it records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/windows.h"
#include "core_env.h"
#include "engine_driver.h"
#include "shell/gtk_shell.h"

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
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    int root_x = 0, root_y = 0;
    gdk_window_get_root_coords(window, x, y, &root_x, &root_y);
    for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        if (type == GDK_MOTION_NOTIFY) {
            e->motion.window = GDK_WINDOW(g_object_ref(window));
            e->motion.time = GDK_CURRENT_TIME;
            e->motion.x = x;
            e->motion.y = y;
            e->motion.x_root = root_x;
            e->motion.y_root = root_y;
        } else {
            e->button.window = GDK_WINDOW(g_object_ref(window));
            e->button.time = GDK_CURRENT_TIME;
            e->button.x = x;
            e->button.y = y;
            e->button.x_root = root_x;
            e->button.y_root = root_y;
            e->button.button = 1;
            e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
        }
        gdk_event_set_device(e, pointer);
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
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
    // the call's answer has nobody to reach.
    // The command shows settings as its last step, so settings coming back marks its end.
    GtkWidget* settings = shell_->window_widget("settings");
    gtk_widget_hide(settings);
    EXPECT_EQ(value_of(main, "briskoDesktop.signOut(); return true;"), true);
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
        {float_window_spec("meeting-hud", "hud.html", 360, 64), 360, 64},
        {notice_window_spec(), 380, 76},
        {float_window_spec("meeting-offer", "offer.html", 392, 300), 392, 300},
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

}  // namespace
}  // namespace test
}  // namespace brisko

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
