// The tray icon, drawn pixel by pixel: a blob with two eyes whose look follows the app's state.
#pragma once

#include <cstdint>
#include <vector>

namespace brisko {

inline constexpr int kTrayIconSize = 44;

// 44 × 44 RGBA, 8 bits a channel (7,744 bytes). States 0-2 as given; any other value draws 3.
std::vector<std::uint8_t> draw_tray_icon(std::uint8_t state);

}  // namespace brisko
