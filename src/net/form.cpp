/*
 * Builds and reads application/x-www-form-urlencoded text, either as one component or as a list of
 * pairs.
 */
#include "net/form.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/text.h"

namespace brisko::net {

std::string form_encode_component(std::string_view text) {
    boost::urls::encoding_opts opts;
    // Only unreserved characters pass through unchanged: "x y&" becomes "x+y%26".
    opts.space_as_plus = true;
    return boost::urls::encode(text, boost::urls::unreserved_chars, opts);
}

// An empty list gives an empty string. "&" goes only between pairs, and an empty name or value
// still writes its "=".
std::string form_encode(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) {
            out += '&';
        }
        out += form_encode_component(name);
        out += '=';
        out += form_encode_component(value);
    }
    return out;
}

std::string form_decode(std::string_view text) {
    // The spaces go in before decoding, so an escaped plus ("%2B") stays a plus.
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return text::percent_decode(spaced);
}

}  // namespace brisko::net
