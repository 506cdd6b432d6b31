// The page area of a window that has no size of its own but its page's (the floating cards, the
// prompt, the explainer): it holds the web view and asks for exactly the view's size request.
#pragma once

#include <gtk/gtk.h>

namespace brisko {

// A container for `child` whose least and natural sizes are both the child's least size (its size
// request). A web view's natural size is its page's laid-out size, which is never smaller than
// the view itself; a window that takes its content's natural size could then grow with its page
// but never shrink back to a smaller size the page asks for.
GtkWidget* sized_bin_new(GtkWidget* child);

}  // namespace brisko
