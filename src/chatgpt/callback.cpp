// The pure pieces of the ChatGPT flow that read outside input: the loopback request line, its
// query and the sign-in address from the service. No Core, no coroutines (the fuzzer builds this).
#include "chatgpt/chatgpt.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "net/form.h"

namespace brisko {

namespace asio = boost::asio;

namespace {

bool loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    return !ec && address.is_loopback();
}

}  // namespace

// Walks the still-encoded query pair by pair at each '&', decoding only the key to compare it, so
// the first matching key wins. For "?a=1&b" and name "b" the result is an empty string; for name
// "c" it is nullopt.
std::optional<std::string> query_param(std::string_view url, std::string_view name) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_query()) return std::nullopt;
    std::string_view query = parsed->encoded_query();
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (net::form_decode(pair.substr(0, eq)) == name) {
            // With no '=' the whole pair was the key, and the value counts as present but empty.
            return eq == std::string_view::npos ? std::string()
                                                : net::form_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

bool safe_sign_in_url(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority()) return false;
    const auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::https) return !parsed->encoded_host().empty();
    if (scheme == boost::urls::scheme::http) return loopback_host(parsed->encoded_host());
    return false;
}

// Reads only the first line and returns its second word, the target of an HTTP request line. "GET
// /cb?code=x HTTP/1.1" gives "/cb?code=x"; a line of fewer than two words gives nullopt.
std::optional<std::string> loopback_request_target(std::string_view bytes) {
    const std::string text = lossy_utf8(bytes);
    std::string_view first = text;
    if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
    const auto words = text::split_whitespace(first);
    if (words.size() < 2) return std::nullopt;
    return std::string(words[1]);
}

}  // namespace brisko
