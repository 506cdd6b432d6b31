// The application context: the configuration, the embedded page files and the permission set,
// built once before the application.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "context/app_config.h"
#include "context/assets.h"

namespace brisko {

struct AppContext {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::vector<std::string> url_schemes;  // deep-link schemes
    const AssetTable* assets = nullptr;
};

std::expected<AppContext, std::string> build_app_context();

}  // namespace brisko
