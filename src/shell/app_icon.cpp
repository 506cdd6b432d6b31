#include "shell/app_icon.h"

#include <gtk/gtk.h>

#include <initializer_list>

namespace brisko {
namespace {

// The brand mark as the installed icon (packaging/com.brisko.desktop.svg) draws it on its 64-unit
// square: the blob, and two eyes. Drawn here rather than loaded, so a build that is run where
// it was built, or a system without an SVG loader, shows it too.
GdkPixbuf* draw_mark(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size / 64.0, size / 64.0);
    cairo_move_to(cr, 32, 6);
    cairo_curve_to(cr, 48.6, 6, 59, 17, 59, 32.6);
    cairo_curve_to(cr, 59, 48.8, 47.6, 59, 31.6, 59);
    cairo_curve_to(cr, 15.8, 59, 5, 49, 5, 33.6);
    cairo_curve_to(cr, 5, 17.4, 16.2, 6, 32, 6);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x0d / 255.0, 0x0d / 255.0, 0x0d / 255.0);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    for (double x : {23.5, 40.5}) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, x, 32, 4.2, 0, 2 * G_PI);
    }
    cairo_fill(cr);
    cairo_destroy(cr);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return pixels;
}

}  // namespace

void give_app_icon(GtkWindow* window) {
    // Drawn once for the run, in the sizes taskbars and switchers commonly ask for; each takes the
    // nearest.
    static GList* const icons = [] {
        GList* list = nullptr;
        for (int size : {16, 24, 32, 48, 64, 128}) {
            if (GdkPixbuf* pixels = draw_mark(size)) list = g_list_append(list, pixels);
        }
        gtk_window_set_default_icon_list(list);
        return list;
    }();
    gtk_window_set_icon_list(window, icons);
}

}  // namespace brisko
