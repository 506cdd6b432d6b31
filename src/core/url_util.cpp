#include "core/url_util.h"

#include <boost/url/parse.hpp>

namespace brisko {

std::string url_origin(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority()) return std::string(url);
    std::string out = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host());
    if (parsed->has_port()) out += ":" + std::string(parsed->port());
    return out;
}

}  // namespace brisko
