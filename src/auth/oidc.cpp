#include "auth/oidc.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <stdexcept>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "net/form.h"

namespace brisko {

std::string base64url_no_pad(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    // The generator failing means the system cannot make secrets at all; nothing sensible
    // follows, and the sign-in's top turns this into its error text.
    if (!buf.empty() && RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        throw std::runtime_error("the system's random generator failed");
    }
    return base64url_no_pad(
        std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string code_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url_no_pad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string authorization_url(const ServiceConfig& config, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state) {
    net::FormFields query{
        {"client_id", config.client_id},
        {"response_type", "code"},
        {"redirect_uri", std::string(redirect_uri)},
        {"scope", "openid email profile"},
        {"code_challenge", std::string(challenge)},
        {"code_challenge_method", "S256"},
        {"state", std::string(state)},
    };
    return config.oidc_issuer + "/protocol/openid-connect/auth?" + net::form_encode(query);
}

// The query of a URL or request target read as form-encoded pairs, leniently as browsers send
// them: a pair without '=' has an empty value, and characters a browser leaves unencoded are kept.
std::optional<std::pair<std::string, std::string>> parse_callback(std::string_view text) {
    auto hash = text.find('#');
    if (hash != std::string_view::npos) text = text.substr(0, hash);
    auto q = text.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = text.substr(q + 1);
    std::optional<std::string> code, state;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = net::form_decode(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : net::form_decode(pair.substr(eq + 1));
        if (key == "code") code = std::move(value);
        if (key == "state") state = std::move(value);
    }
    if (!code || !state) return std::nullopt;
    return std::pair{std::move(*code), std::move(*state)};
}

std::string request_target(std::string_view request_bytes) {
    auto text = lossy_utf8(request_bytes);
    std::string_view line(text);
    if (auto eol = line.find('\n'); eol != std::string_view::npos) line = line.substr(0, eol);
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    int word = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (++word == 2) return std::string(line.substr(start, i - start));
    }
    return {};
}

std::optional<TokenAnswer> parse_token_answer(std::string_view body) {
    auto parsed = parse_json_strict(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& obj = *parsed;
    TokenAnswer answer;
    auto access = string_member(obj, "access_token");
    if (!access) return std::nullopt;
    answer.access_token = std::move(*access);
    // null stands for absent; any other type spoils the answer.
    if (const auto* rt = json_member(obj, "refresh_token"); rt && !rt->is_null()) {
        if (!rt->is_string()) return std::nullopt;
        answer.refresh_token = rt->get<std::string>();
    }
    if (const auto* exp = json_member(obj, "expires_in"); exp && !exp->is_null()) {
        answer.expires_in = json_i64(*exp);
        if (!answer.expires_in) return std::nullopt;
    }
    return answer;
}

}  // namespace brisko
