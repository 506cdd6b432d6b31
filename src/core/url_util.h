// Origins of URLs as a browser states them (the WHATWG URL Standard), for the checks that decide
// what a remote page may do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisko {

// The ASCII serialization of the URL's origin: scheme "://" host, and ":" port when it is not the
// scheme's default; "null" for an opaque origin (file:, data:, about:, other schemes). None when
// the text does not parse as a URL.
std::optional<std::string> parsed_origin(std::string_view url);

// parsed_origin, or the text itself, unchanged, when it does not parse.
std::string url_origin(std::string_view url);

// The scheme in lower case, or none when the text does not start with one.
std::optional<std::string> url_scheme(std::string_view url);

// The path of a URL with a special scheme ("/" when it has none), for prefix checks; none when it
// does not parse.
std::optional<std::string> url_path(std::string_view url);

}  // namespace brisko
