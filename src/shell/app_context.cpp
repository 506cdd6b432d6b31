#include "shell/app_context.h"

#include "core/types.h"

namespace brisko {

std::expected<AppContext, std::string> build_app_context() {
    AppContext c;
    c.identifier = std::string(kAppIdentifier);
    c.product_name = "Brisko";
    c.version = std::string(kAppVersion);
    c.url_schemes = {"brisko"};
    return c;
}

Capability agent_home_capability(const std::string& origin) {
    return Capability{"agent-home",
                      {origin + "/*"},
                      {"main"},
                      {"allow-desktop-access-token", "allow-desktop-sign-out",
                       "allow-open-settings", "allow-desktop-chatgpt-sign-in"}};
}

}  // namespace brisko
