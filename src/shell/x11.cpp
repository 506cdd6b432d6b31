#include "shell/x11.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string>

namespace brisko {

bool xembed_tray_present() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                              gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) !=
           None;
#else
    return false;
#endif
}

std::optional<unsigned long> x11_window_id(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* own = window ? gtk_widget_get_window(window) : nullptr;
    if (own && GDK_IS_X11_WINDOW(own)) return gdk_x11_window_get_xid(own);
#else
    (void)window;
#endif
    return std::nullopt;
}

}  // namespace brisko
