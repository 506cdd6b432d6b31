#include "core/url_util.h"

#include <algorithm>
#include <boost/url/parse.hpp>

namespace brisko {

namespace {
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
}  // namespace

std::string url_origin(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority()) return std::string(url);
    // As a browser states an origin: scheme and host in lower case, no default port.
    const std::string scheme = lower(std::string(parsed->scheme()));
    std::string out = scheme + "://" + lower(std::string(parsed->encoded_host()));
    if (parsed->has_port()) {
        const std::string port(parsed->port());
        const bool default_port =
            (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
        if (!default_port) out += ":" + port;
    }
    return out;
}

}  // namespace brisko
