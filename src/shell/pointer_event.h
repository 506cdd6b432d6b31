// Pointer events made by the program itself, handed to a widget as GTK hands it the pointer's: the
// page in a web view takes them as a person's moves and clicks.
#pragma once

#include <gtk/gtk.h>

namespace brisko {

// A move (GDK_MOTION_NOTIFY), or a press or release of button 1, at (x, y) of the widget's GDK
// window.
void send_pointer_event(GtkWidget* widget, GdkEventType type, double x, double y);

}  // namespace brisko
