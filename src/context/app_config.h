// The application's fixed description: compiled in, never read from a file at run time.
#pragma once

#include <array>
#include <string_view>

#include "core/types.h"

namespace brisko {

struct AppConfig {
    std::string_view identifier;
    std::string_view product_name;
    std::string_view version;
    // Sent with every local HTML page; script-src is widened by the script hashes when served.
    std::string_view csp;
    std::array<std::string_view, 1> deep_link_schemes;
    std::array<std::string_view, 5> bundle_icons;
    std::string_view package_name;
    std::string_view description;
};

// The local pages are never reached over the network: their one connection to the program is the
// page bridge, which is no fetch, so they may connect nowhere.
inline constexpr AppConfig kAppConfig{
    .identifier = kAppIdentifier,
    .product_name = "Brisko",
    .version = kAppVersion,
    .csp =
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
        "font-src 'self' data:; script-src 'self'; connect-src 'none'",
    .deep_link_schemes = {"brisko"},
    .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                     "icons/icon.icns", "icons/icon.ico"},
    .package_name = "brisko-desktop",
    .description =
        "Brisko desktop app: Agent Home, the device bridge (laptop files and commands "
        "for your agents), meeting notes",
};

}  // namespace brisko
