/*
 * Builds one synthetic GDK pointer event for a widget's GDK window and hands it straight to the
 * widget with gtk_widget_event, tagged with the default seat's pointer device so the widget takes
 * it as that device's input; the event is freed right after delivery.
 */
#include "shell/pointer_event.h"

namespace brisko {

void send_pointer_event(GtkWidget* widget, GdkEventType type, double x, double y) {
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    int root_x = 0;
    int root_y = 0;
    // Root coordinates are the window's screen origin plus the point, e.g. origin (100, 50) and
    // point (10, 20) give (110, 70).
    gdk_window_get_origin(window, &root_x, &root_y);
    GdkEvent* event = gdk_event_new(type);
    // A move and a button event carry the same fields, in events of their own shapes.
    const auto place = [&](auto& e) {
        e.window = GDK_WINDOW(g_object_ref(window));
        e.send_event = TRUE;
        e.time = GDK_CURRENT_TIME;
        e.x = x;
        e.y = y;
        e.x_root = root_x + x;
        e.y_root = root_y + y;
    };
    if (type == GDK_MOTION_NOTIFY) {
        place(event->motion);
    } else {
        place(event->button);
        event->button.button = 1;
        // The release reports button 1 as held, as a real release reports the buttons down just
        // before it; the press reports none.
        event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    }
    gdk_event_set_device(event, pointer);
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

}  // namespace brisko
