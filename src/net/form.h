// application/x-www-form-urlencoded bodies and query strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisko::net {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Encodes the pairs in the order given: "a=1&b=x+y"; a space becomes "+", every character
// outside the unreserved set is percent-encoded.
std::string form_encode(const FormFields& fields);
// One component encoded the same way.
std::string form_encode_component(std::string_view text);
// One component decoded as browsers send it: "+" is a space, and a "%" not followed by two hex
// digits stays as it is.
std::string form_decode(std::string_view text);

}  // namespace brisko::net
