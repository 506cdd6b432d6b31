// The app's icon on its windows, for taskbars, window switchers and the window manager.
#pragma once

#include <gtk/gtk.h>

namespace brisko {

// Gives the window the brand mark as its icon; the first call makes it every window's default
// too (the toolkit's own dialogs). Main thread.
void give_app_icon(GtkWindow* window);

}  // namespace brisko
