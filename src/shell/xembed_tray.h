// The tray icon on trays that embed icon windows (XEmbed: tint2, stalonetray, trayer and the
// trays of older panels), used by the indicator when no StatusNotifier host runs.
//
// The indicator library's own stand-in looks the icon name up in the icon theme. Our names are
// symbolic, and GTK paints a symbolic icon in the tray's foreground colour, which trays that
// don't announce their colours leave at black: the mark becomes a black blob, invisible on a
// dark panel. This stand-in shows the pixels drawn for any panel instead (a light mark inside a
// dark outline), and follows the indicator's icon, title and status.
#pragma once

namespace brisko {

// Every indicator from now on takes this stand-in in place of the library's.
void use_panel_pixels_on_xembed_trays();

}  // namespace brisko
