/*
 * A GTK bin that asks for exactly its one child's minimum size and gives the child all of its own
 * allocation. Its width and height requests report the child's minimum as both minimum and
 * natural, so a parent that takes natural sizes gets the size set on the child. A missing or
 * hidden child counts as zero.
 */
#include "shell/exact_size_bin.h"

namespace brisko {
namespace {

struct ExactSizeBin {
    GtkBin parent;
};

struct ExactSizeBinClass {
    GtkBinClass parent;
};

G_DEFINE_TYPE(ExactSizeBin, exact_size_bin, GTK_TYPE_BIN)

// Both sizes are the child's minimum, which is the size set on it.
void preferred_width(GtkWidget* widget, gint* minimum, gint* natural) {
    *minimum = 0;
    // Only the minimum is asked for (natural passed as null); with no visible child both sizes
    // stay 0.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
        child && gtk_widget_get_visible(child))
        gtk_widget_get_preferred_width(child, minimum, nullptr);
    *natural = *minimum;
}

void preferred_height(GtkWidget* widget, gint* minimum, gint* natural) {
    *minimum = 0;
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
        child && gtk_widget_get_visible(child))
        gtk_widget_get_preferred_height(child, minimum, nullptr);
    *natural = *minimum;
}

void size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
    // The bin records its allocation first, then hands the child the same rectangle unchanged.
    gtk_widget_set_allocation(widget, allocation);
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
        child && gtk_widget_get_visible(child))
        gtk_widget_size_allocate(child, allocation);
}

void exact_size_bin_class_init(ExactSizeBinClass* klass) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->get_preferred_width = preferred_width;
    widget->get_preferred_height = preferred_height;
    widget->size_allocate = size_allocate;
}

// Having no window of its own, the bin draws into its parent's.
void exact_size_bin_init(ExactSizeBin* bin) { gtk_widget_set_has_window(GTK_WIDGET(bin), FALSE); }

}  // namespace

GtkWidget* exact_size_bin_new(GtkWidget* child) {
    GtkWidget* bin = GTK_WIDGET(g_object_new(exact_size_bin_get_type(), nullptr));
    // The caller gets the bin back, to add to the window in the child's place.
    gtk_container_add(GTK_CONTAINER(bin), child);
    return bin;
}

}  // namespace brisko
