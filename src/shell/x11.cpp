/*
 * Asks the X server directly through Xlib, only when GDK runs on an X11 display, for three things.
 * It asks whether a system tray owns the tray selection of the default screen, what a realised
 * window's XID is, and it sends the window manager an EWMH _NET_WM_STATE request to set or clear
 * demands-attention. Each function checks the GDK display or window type before any Xlib call, so
 * on other backends it returns false, nullopt or does nothing.
 */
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
    // A missing display or a non-X11 one (Wayland) answers no tray.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    // The selection is per screen, for example "_NET_SYSTEM_TRAY_S0" on screen 0. A tray is
    // present exactly when some client owns it.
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
    // An unrealised widget has no GdkWindow yet, which gives nullopt.
    GdkWindow* own = window ? gtk_widget_get_window(window) : nullptr;
    if (own && GDK_IS_X11_WINDOW(own)) return gdk_x11_window_get_xid(own);
#else
    (void)window;
#endif
    return std::nullopt;
}

void x11_demand_attention(GtkWidget* window, bool on) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* own = window ? gtk_widget_get_window(window) : nullptr;
    if (!own || !GDK_IS_X11_WINDOW(own)) return;
    GdkDisplay* display = gdk_window_get_display(own);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // The state change a client asks for, as the window manager hints (EWMH) define it: add (1) or
    // remove (0) one state, from an ordinary application (source 1).
    XClientMessageEvent message{};
    message.type = ClientMessage;
    message.window = gdk_x11_window_get_xid(own);
    message.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE");
    // Format 32 makes data.l hold longs, the layout _NET_WM_STATE messages use.
    message.format = 32;
    message.data.l[0] = on ? 1 : 0;
    message.data.l[1] = static_cast<long>(
        gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_DEMANDS_ATTENTION"));
    // No second state is changed in the same request.
    message.data.l[2] = 0;
    message.data.l[3] = 1;
    // Client state requests go to the root window with both substructure masks, which is where the
    // window manager listens for them.
    XSendEvent(x, gdk_x11_window_get_xid(gdk_screen_get_root_window(gdk_window_get_screen(own))),
               False, SubstructureRedirectMask | SubstructureNotifyMask,
               reinterpret_cast<XEvent*>(&message));
    // Flushed at once so the request doesn't wait in Xlib's buffer for GDK's next flush.
    XFlush(x);
#else
    (void)window;
    (void)on;
#endif
}

}  // namespace brisko
