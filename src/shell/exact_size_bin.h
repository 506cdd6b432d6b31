// A container for a fixed window's web view that asks for no more than the view's set size. A web
// view asks for its page's current size as its natural size, and a window that can't be resized
// takes its child's natural size: it would grow when its page asks for more room but never shrink
// again. Held in this container, the window takes exactly the size its page last asked for.
#pragma once

#include <gtk/gtk.h>

namespace brisko {

GtkWidget* exact_size_bin_new(GtkWidget* child);

}  // namespace brisko
