/*
 * Defines a GtkBin subclass with no GDK window of its own whose size request in each direction is
 * its visible child's minimum size, used as both its least and its natural size, and which hands
 * its whole allocation to that child. The class_init hook puts these size handlers in place of
 * GtkBin's, and sized_bin_new makes one and adds the child.
 */
#include "shell/sized_bin.h"

namespace {

struct BriskoSizedBin {
    GtkBin parent;
};
struct BriskoSizedBinClass {
    GtkBinClass parent_class;
};

G_DEFINE_TYPE(BriskoSizedBin, brisko_sized_bin, GTK_TYPE_BIN)

int child_least(GtkWidget* widget, GtkOrientation orientation) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    // A missing or hidden child asks for nothing, so the bin then requests 0 × 0.
    if (child == nullptr || !gtk_widget_get_visible(child)) return 0;
    int least = 0;
    int natural = 0;
    if (orientation == GTK_ORIENTATION_HORIZONTAL) {
        gtk_widget_get_preferred_width(child, &least, &natural);
    } else {
        gtk_widget_get_preferred_height(child, &least, &natural);
    }
    // Only the minimum is returned; the child's natural size is read and dropped.
    return least;
}

void preferred_width(GtkWidget* widget, gint* least, gint* natural) {
    *least = *natural = child_least(widget, GTK_ORIENTATION_HORIZONTAL);
}

void preferred_height(GtkWidget* widget, gint* least, gint* natural) {
    *least = *natural = child_least(widget, GTK_ORIENTATION_VERTICAL);
}

// The given width is ignored: with a constant-size request mode the height never depends on it,
// and the for-height case mirrors this.
void preferred_height_for_width(GtkWidget* widget, gint, gint* least, gint* natural) {
    preferred_height(widget, least, natural);
}

void preferred_width_for_height(GtkWidget* widget, gint, gint* least, gint* natural) {
    preferred_width(widget, least, natural);
}

GtkSizeRequestMode request_mode(GtkWidget*) { return GTK_SIZE_REQUEST_CONSTANT_SIZE; }

void size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
    gtk_widget_set_allocation(widget, allocation);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (child != nullptr && gtk_widget_get_visible(child))
        gtk_widget_size_allocate(child, allocation);
}

void brisko_sized_bin_class_init(BriskoSizedBinClass* klass) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->get_request_mode = request_mode;
    widget->get_preferred_width = preferred_width;
    widget->get_preferred_height = preferred_height;
    widget->get_preferred_height_for_width = preferred_height_for_width;
    widget->get_preferred_width_for_height = preferred_width_for_height;
    widget->size_allocate = size_allocate;
}

void brisko_sized_bin_init(BriskoSizedBin* bin) {
    // Without its own GDK window the bin sits in its parent's window, so the allocation it passes
    // to the child is already in that window's coordinates.
    gtk_widget_set_has_window(GTK_WIDGET(bin), FALSE);
}

}  // namespace

namespace brisko {

GtkWidget* sized_bin_new(GtkWidget* child) {
    GtkWidget* bin = GTK_WIDGET(g_object_new(brisko_sized_bin_get_type(), nullptr));
    gtk_container_add(GTK_CONTAINER(bin), child);
    return bin;
}

}  // namespace brisko
