// The tray icon as panels show it. Nothing on Linux recolours a picture to suit the panel the way
// a template image is recoloured, and the app can't know its panel's colour (a dark bar in a light
// desktop is common), so the mark comes in two forms:
// - a symbolic icon (SVG) for hosts that recolour `-symbolic` icons to the panel's text colour;
// - pixels that stay visible on any panel: the light mark inside a dark outline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brisko {

// The icon name of a state's mark for the tray host, found in the icon folder the app hands it.
std::string tray_icon_name(std::uint8_t state);

// The mark of `draw_tray_icon` for the state, drawn light with a dark outline around every edge:
// 44 × 44 RGBA, straight alpha, 8 bits a channel.
std::vector<std::uint8_t> draw_panel_tray_icon(std::uint8_t state);

// The same mark as a 44 × 44 symbolic SVG: as it stands, light with a dark outline; recoloured
// by a host, every part takes the panel's text colour.
std::string tray_icon_svg(std::uint8_t state);

}  // namespace brisko
