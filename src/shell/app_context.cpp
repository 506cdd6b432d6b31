/*
 * Copies the fixed configuration into an AppContext and points it at the shipped page files,
 * failing with a message when the page runtime script is not among them.
 */
#include "shell/app_context.h"

namespace brisko {

std::expected<AppContext, std::string> build_app_context() {
    AppContext c;
    c.identifier = std::string(kAppConfig.identifier);
    c.product_name = std::string(kAppConfig.product_name);
    c.version = std::string(kAppConfig.version);
    for (std::string_view s : kAppConfig.deep_link_schemes) c.url_schemes.emplace_back(s);
    c.assets = &shipped_assets();
    if (!find_asset(*c.assets, "/assets/runtime.js")) {
        return std::unexpected("the page runtime is missing from the embedded page files");
    }
    return c;
}

}  // namespace brisko
