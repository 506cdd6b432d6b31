// Following the desktop's light or dark setting: a stub settings portal on a private session bus
// (and GNOME's key when there is no portal) drives GTK's dark preference, and a page that is
// open sees `prefers-color-scheme` change.
#include "shell/appearance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "shell/web/frame.h"

namespace brisko {
namespace {

using namespace testing_web;

// Portal values are uint32 0, 1 and 2, for no preference, dark and light, and they are read
// through one or two extra variant layers. The value 3, an int32 1, a string and null all give
// nullopt. GNOME's key maps only its three exact words, so "dark" and null give nullopt.
TEST(ColorScheme, PortalValuesAreReadThroughTheirVariants) {
    struct Case {
        GVariant* value;
        std::optional<ColorScheme> want;
    };
    const std::vector<Case> cases{
        {g_variant_new_uint32(0), ColorScheme::no_preference},
        {g_variant_new_uint32(1), ColorScheme::prefer_dark},
        {g_variant_new_variant(g_variant_new_uint32(2)), ColorScheme::prefer_light},
        {g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(1))),
         ColorScheme::prefer_dark},
        {g_variant_new_uint32(3), std::nullopt},
        {g_variant_new_int32(1), std::nullopt},
        {g_variant_new_string("prefer-dark"), std::nullopt},
    };
    for (const Case& c : cases) {
        // Each `g_variant_new_*` result is floating. Sinking it gives the loop its own reference,
        // which the unref at the end of the iteration frees.
        g_variant_ref_sink(c.value);
        // The printed value, with its types, goes into a failure message so the failing case can
        // be told apart.
        char* text = g_variant_print(c.value, TRUE);
        EXPECT_EQ(color_scheme_from_portal(c.value), c.want) << text;
        g_free(text);
        g_variant_unref(c.value);
    }
    EXPECT_EQ(color_scheme_from_portal(nullptr), std::nullopt);
    EXPECT_EQ(color_scheme_from_gnome("prefer-dark"), ColorScheme::prefer_dark);
    EXPECT_EQ(color_scheme_from_gnome("prefer-light"), ColorScheme::prefer_light);
    EXPECT_EQ(color_scheme_from_gnome("default"), ColorScheme::no_preference);
    EXPECT_EQ(color_scheme_from_gnome("dark"), std::nullopt);
    EXPECT_EQ(color_scheme_from_gnome(nullptr), std::nullopt);
}

// A session bus of the test's own: the machine's bus may have a real portal on it.
class PrivateBus {
  public:
    // `--print-address=1` makes the daemon write its bus address to fd 1, which is piped here.
    // Reading that first line waits until the daemon is ready. If the spawn fails, `address_`
    // stays empty, so `up()` is false.
    PrivateBus() {
        GError* error = nullptr;
        daemon_ =
            g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", "--session",
                             "--nofork", "--nopidfile", "--print-address=1", nullptr);
        if (!daemon_) {
            ADD_FAILURE() << "dbus-daemon: " << error->message;
            g_error_free(error);
            return;
        }
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
        // A null line, from end of stream or an error, leaves `address_` empty.
        char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
        g_object_unref(out);
        if (line) address_ = line;
        g_free(line);
    }
    // The daemon is killed and then waited for, so no bus or child process outlives the test.
    ~PrivateBus() {
        if (daemon_) {
            g_subprocess_force_exit(daemon_);
            g_subprocess_wait(daemon_, nullptr, nullptr);
            g_object_unref(daemon_);
        }
    }
    // Each call opens a new authenticated connection that is registered with the bus, so each
    // caller is a separate peer with its own unique name. The caller owns the result, which is
    // null on failure.
    GDBusConnection* connect() const {
        return g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    bool up() const { return !address_.empty(); }

  private:
    GSubprocess* daemon_ = nullptr;
    std::string address_;
};

// Introspection data for the one interface the stub serves: Read(namespace, key) returns a
// variant, and SettingChanged(namespace, key, value) is a signal.
constexpr const char* kPortalXml = R"(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

// The settings portal as the desktop runs it, reduced to the appearance key. Read answers the
// value wrapped once more, as the portal's first version does.
class StubPortal {
  public:
    // `this` is the user data for the method handler, so the stub must stay at one address until
    // the destructor unregisters it. Owning the portal's well-known name routes calls sent to that
    // name to `bus`.
    StubPortal(GDBusConnection* bus, guint32 scheme) : bus_(bus), scheme_(scheme) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
        // The registration keeps a pointer to this vtable, so it is static and outlives the
        // constructor. Only the method handler is set.
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const char*, const char*, const char*, const char*,
               GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
                auto* self = static_cast<StubPortal*>(data);
                const char* ns = nullptr;
                const char* key = nullptr;
                // `&s` borrows the strings from `params`, so they are valid only during this call.
                g_variant_get(params, "(&s&s)", &ns, &key);
                // Any namespace and key other than the appearance color-scheme pair gets a
                // NotFound D-Bus error.
                if (std::string(ns) != "org.freedesktop.appearance" ||
                    std::string(key) != "color-scheme") {
                    g_dbus_method_invocation_return_dbus_error(
                        inv, "org.freedesktop.portal.Error.NotFound", "no such key");
                    return;
                }
                // The reply's `v` holds another variant around the uint32. Scheme 1, for example,
                // arrives as a uint32 1 inside two variant layers.
                g_dbus_method_invocation_return_value(
                    inv, g_variant_new("(v)",
                                       g_variant_new_variant(g_variant_new_uint32(self->scheme_))));
            },
            nullptr,
            nullptr,
            {}};
        object_ =
            g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface info, so the node can be
        // released here.
        g_dbus_node_info_unref(node);
        // Flags 0 ask for the name with no replacing or queueing. Only a reply is checked, not the
        // result code it carries.
        GVariant* r = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        EXPECT_NE(r, nullptr);
        if (r) g_variant_unref(r);
    }
    ~StubPortal() { g_dbus_connection_unregister_object(bus_, object_); }

    // The signal has no destination, so it is broadcast. It carries the plain uint32, with no
    // extra variant layer, unlike Read's answer.
    void change(const char* ns, const char* key, guint32 scheme) {
        if (std::string(key) == "color-scheme") scheme_ = scheme;
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", ns, key, g_variant_new_uint32(scheme)),
                                      nullptr);
        // Flushing sends the signal to the daemon before the caller starts waiting on the main
        // loop.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

  private:
    GDBusConnection* bus_;
    guint32 scheme_;
    guint object_ = 0;
};

bool prefers_dark() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

class Appearance : public testing::Test {
  protected:
    // Without a display, GTK cannot start and the test is skipped. The dark preference is reset to
    // false, so each test starts light and a switch to dark can be seen. The notice page is loaded
    // in an offscreen window to answer `prefers-color-scheme` queries.
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "no display: run under scripts/with-xvfb";
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE,
                     nullptr);
        frame_ = std::make_unique<WebFrame>();
        view_ = frame_->create_view("notice");
        window_ = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        load(view_, WebFrame::local_url("notice.html"));
    }
    // `window_` is still null if SetUp skipped.
    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
        frame_.reset();
    }
    // Both the toolkit and the open page agree on `dark`.
    bool page_follows(bool dark) {
        // The toolkit setting and the page's media query must both match in the same poll.
        return wait_until([&] {
            return prefers_dark() == dark &&
                   value_of(view_, "return matchMedia('(prefers-color-scheme: dark)').matches;") ==
                       dark;
        });
    }

    std::unique_ptr<WebFrame> frame_;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
};

TEST_F(Appearance, TheOpenPageFollowsThePortalLive) {
    // A new bus for this test, so that only the stub below can answer as the portal.
    PrivateBus bus;
    ASSERT_TRUE(bus.up());
    // Two connections make the stub and the app separate peers on the bus.
    GDBusConnection* portal_side = bus.connect();
    GDBusConnection* app_side = bus.connect();
    ASSERT_TRUE(portal_side && app_side);
    {
        // The portal starts at 1 (dark) and owns its name before `follow` runs. The block ends the
        // portal and `appearance` while both connections are still referenced.
        StubPortal portal(portal_side, 1);
        auto appearance = DesktopAppearance::follow(app_side);
        EXPECT_TRUE(page_follows(true));
        EXPECT_EQ(appearance->source(), DesktopAppearance::Source::portal);

        // 2 is light and 1 is dark.
        portal.change("org.freedesktop.appearance", "color-scheme", 2);
        EXPECT_TRUE(page_follows(false));
        portal.change("org.freedesktop.appearance", "color-scheme", 1);
        EXPECT_TRUE(page_follows(true));

        // Other keys, other namespaces and unknown values change nothing: had any of them turned
        // the page light, the dark answer after them would be a second change.
        int changes = 0;
        // The `+` turns the capture-less lambda into a plain function pointer for G_CALLBACK. The
        // count must end at 1, from the final 0 (no preference), which the page reads as light.
        gulong id = g_signal_connect(
            gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
            G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) { ++*static_cast<int*>(n); }),
            &changes);
        portal.change("org.freedesktop.appearance", "accent-color", 2);
        portal.change("org.gnome.desktop.interface", "color-scheme", 2);
        // 7 is outside the known range.
        portal.change("org.freedesktop.appearance", "color-scheme", 7);
        portal.change("org.freedesktop.appearance", "color-scheme", 1);
        portal.change("org.freedesktop.appearance", "color-scheme", 0);
        EXPECT_TRUE(page_follows(false));
        EXPECT_EQ(changes, 1);
        // The handler writes to the local `changes`, so it is removed before the block ends.
        g_signal_handler_disconnect(gtk_settings_get_default(), id);
    }
    g_object_unref(portal_side);
    g_object_unref(app_side);
}

// The test needs GNOME's interface schema with its color-scheme key. The recursive lookup also
// searches parent schema sources.
TEST_F(Appearance, WithoutAPortalGnomesKeyIsFollowed) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
               : nullptr;
    const bool has_key = schema && g_settings_schema_has_key(schema, "color-scheme");
    if (schema) g_settings_schema_unref(schema);
    if (!has_key) GTEST_SKIP() << "GNOME's interface schema with color-scheme isn't installed";
    // The test's settings live in memory, never in the person's own.
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    GSettings* gnome = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_string(gnome, "color-scheme", "prefer-dark");

    PrivateBus bus;
    ASSERT_TRUE(bus.up());
    GDBusConnection* app_side = bus.connect();
    ASSERT_NE(app_side, nullptr);
    // Nothing owns the portal name on this private bus, so the source must be GNOME's key, which
    // is already prefer-dark.
    auto appearance = DesktopAppearance::follow(app_side);
    EXPECT_TRUE(page_follows(true));
    EXPECT_EQ(appearance->source(), DesktopAppearance::Source::gnome);
    // The write is in this process, and `page_follows` turns the main loop so that the change
    // notice is delivered.
    g_settings_set_string(gnome, "color-scheme", "prefer-light");
    EXPECT_TRUE(page_follows(false));
    g_settings_set_string(gnome, "color-scheme", "prefer-dark");
    EXPECT_TRUE(page_follows(true));
    // `appearance` is released before the settings object and the connection it was given.
    appearance.reset();
    g_object_unref(gnome);
    g_object_unref(app_side);
}

}  // namespace
}  // namespace brisko
