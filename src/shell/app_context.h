// The application context: configuration, permission set and the capabilities added at run time.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace brisko {

struct Capability {
    std::string identifier;
    std::vector<std::string> remote_urls;  // URL patterns such as "https://app.example/*"
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

struct AppContext {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::vector<std::string> url_schemes;  // deep-link schemes
    std::vector<Capability> capabilities;
};

std::expected<AppContext, std::string> build_app_context();

// The run-time capability that lets the remote Agent Home page call its four desktop commands.
Capability agent_home_capability(const std::string& app_url_origin);

}  // namespace brisko
