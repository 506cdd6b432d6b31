/*
 * Mirrors the desktop's colour scheme into GTK's prefer-dark-theme setting. follow subscribes to
 * the settings portal's change signal, then asks the portal once, asynchronously; a failed or
 * unreadable answer falls back to GNOME's interface settings, and when their schema lacks the key
 * nothing is followed until the portal signals a change. source_ records which of these drives
 * apply. The object is the user data of every callback, so the destructor cancels the pending read
 * and disconnects its handlers before it goes.
 */
#include "shell/appearance.h"

#include <gtk/gtk.h>

#include <cstring>

#include "core/log.h"

namespace brisko {
namespace {

constexpr const char* kAppearanceLog = "brisko_desktop_lib::appearance";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
// The same key name is looked up and read in the GNOME schema.
constexpr const char* kKey = "color-scheme";
constexpr const char* kGnomeSchema = "org.gnome.desktop.interface";
// A portal that doesn't answer in this time is taken as absent.
constexpr int kPortalTimeoutMs = 5000;

}  // namespace

std::optional<ColorScheme> color_scheme_from_portal(GVariant* value) {
    if (value == nullptr) return std::nullopt;
    // Read wraps the value in one more variant than ReadOne; unwrap however many there are.
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    std::optional<ColorScheme> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        // Any number outside 0 to 2, or a value that is not uint32, leaves `out` empty.
        switch (g_variant_get_uint32(v)) {
            case 0:
                out = ColorScheme::no_preference;
                break;
            case 1:
                out = ColorScheme::prefer_dark;
                break;
            case 2:
                out = ColorScheme::prefer_light;
                break;
            default:
                break;
        }
    }
    g_variant_unref(v);
    return out;
}

std::optional<ColorScheme> color_scheme_from_gnome(const char* nick) {
    if (nick == nullptr) return std::nullopt;
    if (std::strcmp(nick, "default") == 0) return ColorScheme::no_preference;
    if (std::strcmp(nick, "prefer-dark") == 0) return ColorScheme::prefer_dark;
    if (std::strcmp(nick, "prefer-light") == 0) return ColorScheme::prefer_light;
    return std::nullopt;
}

std::unique_ptr<DesktopAppearance> DesktopAppearance::follow(GDBusConnection* bus) {
    std::unique_ptr<DesktopAppearance> self(new DesktopAppearance());
    if (bus == nullptr) {
        // Without a bus the portal is skipped and GNOME's settings are tried at once, before
        // follow returns.
        self->use_gnome_settings();
        return self;
    }
    self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    self->cancel_ = g_cancellable_new();
    // Subscribed before the first read, so a change between the two is not lost.
    self->portal_signal_ = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kNamespace,
        G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, self.get(), nullptr);
    // The callback gets a raw pointer to the object; cancelling in the destructor makes the late
    // callback see a cancelled error, which on_read checks before touching it.
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, self->cancel_, on_read,
                           self.get());
    return self;
}

DesktopAppearance::~DesktopAppearance() {
    if (cancel_) {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
    }
    if (portal_signal_) g_dbus_connection_signal_unsubscribe(bus_, portal_signal_);
    if (gnome_) {
        g_signal_handlers_disconnect_by_data(gnome_, this);
        g_object_unref(gnome_);
    }
    if (bus_) g_object_unref(bus_);
}

void DesktopAppearance::apply(ColorScheme scheme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    // Only prefer_dark turns the dark theme on; no_preference and prefer_light both turn it off.
    const gboolean dark = scheme == ColorScheme::prefer_dark;
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    // The current value is read first so an unchanged preference is not written again.
    if (now != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void DesktopAppearance::on_read(GObject* bus, GAsyncResult* res, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &error);
    if (reply == nullptr) {
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        // Cancelled means the follower is gone; `data` must not be touched.
        if (!cancelled) static_cast<DesktopAppearance*>(data)->use_gnome_settings();
        return;
    }
    auto* self = static_cast<DesktopAppearance*>(data);
    GVariant* value = g_variant_get_child_value(reply, 0);
    auto scheme = color_scheme_from_portal(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    // A reply holding no known scheme falls back to GNOME as well.
    if (!scheme) {
        self->use_gnome_settings();
        return;
    }
    self->source_ = Source::portal;
    self->apply(*scheme);
}

void DesktopAppearance::on_portal_changed(GDBusConnection*, const char*, const char*, const char*,
                                          const char*, GVariant* params, gpointer data) {
    auto* self = static_cast<DesktopAppearance*>(data);
    // Signals of another shape are ignored; the value taken by "v" is a new reference, released at
    // the end whatever the namespace and key.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0) {
        if (auto scheme = color_scheme_from_portal(value)) {
            // A portal that speaks up is the source from now on, even if its first read failed.
            if (self->source_ != Source::gnome) self->source_ = Source::portal;
            if (self->source_ == Source::portal) self->apply(*scheme);
        }
    }
    g_variant_unref(value);
}

void DesktopAppearance::use_gnome_settings() {
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        schemas ? g_settings_schema_source_lookup(schemas, kGnomeSchema, TRUE) : nullptr;
    // The schema is looked up before g_settings_new because GLib aborts the program for a schema
    // that is not installed.
    const bool usable = schema && g_settings_schema_has_key(schema, kKey);
    if (schema) g_settings_schema_unref(schema);
    if (!usable) {
        source_ = Source::none;
        log::info(kAppearanceLog,
                  "no desktop colour-scheme setting found; the pages follow GTK's own");
        return;
    }
    source_ = Source::gnome;
    gnome_ = g_settings_new(kGnomeSchema);
    g_signal_connect(gnome_, "changed::color-scheme", G_CALLBACK(on_gnome_changed), this);
    // Applies the current value now; the signal reports only later changes.
    on_gnome_changed(gnome_, kKey, this);
}

void DesktopAppearance::on_gnome_changed(GSettings* settings, const char*, gpointer data) {
    char* nick = g_settings_get_string(settings, kKey);
    // A nick that is null or unknown leaves GTK's setting as it is.
    if (auto scheme = color_scheme_from_gnome(nick))
        static_cast<DesktopAppearance*>(data)->apply(*scheme);
    g_free(nick);
}

}  // namespace brisko
