#include "shell/xembed_tray.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libayatana-appindicator/app-indicator.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "icons/panel_icon.h"
#include "icons/tray_icon.h"

// GtkStatusIcon is the only XEmbed tray icon GTK 3 has; the indicator library builds on it too.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace brisko {
namespace {

// The state whose icon the indicator shows, from the icon name the shell gave it.
std::optional<std::uint8_t> shown_state(AppIndicator* indicator) {
    const gchar* name = app_indicator_get_icon(indicator);
    if (!name) return std::nullopt;
    for (std::uint8_t state = 0; state < 4; ++state) {
        if (tray_icon_name(state) == name) return state;
    }
    return std::nullopt;
}

void follow_indicator(AppIndicator* indicator, GtkStatusIcon* icon) {
    if (const auto state = shown_state(indicator)) {
        std::vector<std::uint8_t> pixels = draw_panel_tray_icon(*state);
        GdkPixbuf* drawn =
            gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize,
                                     kTrayIconSize, kTrayIconSize * 4, nullptr, nullptr);
        // The icon keeps its pixbuf; `pixels` goes at the end of this scope.
        GdkPixbuf* kept = gdk_pixbuf_copy(drawn);
        g_object_unref(drawn);
        if (kept) {
            gtk_status_icon_set_from_pixbuf(icon, kept);
            g_object_unref(kept);
        }
    }
    const gchar* title = app_indicator_get_title(indicator);
    gtk_status_icon_set_title(icon, title ? title : "");
    gtk_status_icon_set_tooltip_text(icon, title);
    gtk_status_icon_set_visible(
        icon, app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
}

void on_new_icon(AppIndicator* indicator, gpointer icon) {
    follow_indicator(indicator, GTK_STATUS_ICON(icon));
}
void on_new_status(AppIndicator* indicator, const gchar*, gpointer icon) {
    follow_indicator(indicator, GTK_STATUS_ICON(icon));
}
void on_title(GObject* indicator, GParamSpec*, gpointer icon) {
    follow_indicator(APP_INDICATOR(indicator), GTK_STATUS_ICON(icon));
}

// A click with either button opens the indicator's menu, as on a StatusNotifier host.
void open_menu(AppIndicator* indicator) {
    GtkMenu* menu = app_indicator_get_menu(indicator);
    if (menu) gtk_menu_popup_at_pointer(menu, nullptr);
}
void on_icon_activate(GtkStatusIcon*, gpointer indicator) { open_menu(APP_INDICATOR(indicator)); }
void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer indicator) {
    open_menu(APP_INDICATOR(indicator));
}

GtkStatusIcon* fallback(AppIndicator* indicator) {
    // XEmbed trays exist only on X11; elsewhere (Wayland) there is nothing to embed into.
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
#else
    return nullptr;
#endif
    // No gtk_status_icon_set_name: on a running tray it takes the icon window out and puts a new
    // one in, which some trays refuse ("cannot embed icon"). The window keeps the program's class.
    GtkStatusIcon* icon = gtk_status_icon_new();
    follow_indicator(indicator, icon);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(on_new_icon), icon);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(on_new_status), icon);
    g_signal_connect(indicator, "notify::title", G_CALLBACK(on_title), icon);
    g_signal_connect(icon, "activate", G_CALLBACK(on_icon_activate), indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), indicator);
    return icon;
}

// A StatusNotifier host turned up, or the indicator goes: the stand-in leaves the tray.
void unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    g_signal_handlers_disconnect_by_data(indicator, icon);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

}  // namespace

void use_panel_pixels_on_xembed_trays() {
    auto* indicator_class = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    indicator_class->fallback = fallback;
    indicator_class->unfallback = unfallback;
    g_type_class_unref(indicator_class);
}

}  // namespace brisko

G_GNUC_END_IGNORE_DEPRECATIONS
