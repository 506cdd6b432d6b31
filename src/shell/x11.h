// The few things the shell asks the X server itself. Kept apart because Xlib's headers define
// macros (Status, None, Bool) that clash with the app's own names. Each answers "no" when the
// display is not X11.
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace brisko {

// Whether an older system tray (XEmbed) runs on the default display.
bool xembed_tray_present();

// The X window id of a realised window, or none.
std::optional<unsigned long> x11_window_id(GtkWidget* window);

// Asks the window manager to add or remove the mark that a shown window wants attention
// (_NET_WM_STATE_DEMANDS_ATTENTION), which panels and task lists show. Does nothing off X11.
void x11_demand_attention(GtkWidget* window, bool on);

}  // namespace brisko
