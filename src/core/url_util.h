#pragma once

#include <string>
#include <string_view>

namespace brisko {
// The URL's origin: scheme "://" host, and ":" port when the URL has one; the input unchanged when
// it does not parse as a URL.
std::string url_origin(std::string_view url);
}  // namespace brisko
