// Pure pieces of the OpenID Connect flows: PKCE values, the authorization URL, parsing of the
// browser's answer and of the token endpoint's answer. No I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.h"

namespace brisko {

// Base64 with the URL-safe alphabet and no padding.
std::string base64url_no_pad(std::string_view bytes);
// `bytes` bytes from OpenSSL's generator, base64url-encoded (48 → 64 characters, 24 → 32).
std::string random_token(std::size_t bytes);
// base64url_no_pad(SHA-256(verifier)): always 43 characters.
std::string code_challenge(std::string_view verifier);

// issuer + "/protocol/openid-connect/auth" with the sign-in's query pairs, form-encoded.
std::string authorization_url(const ServiceConfig& config, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state);

// The (code, state) of a browser answer: an absolute URL or a request target such as
// "/callback?code=…&state=…". The last pair of each name counts; both must be there.
std::optional<std::pair<std::string, std::string>> parse_callback(std::string_view text);

// The value of the last `state` pair of a browser answer, read as parse_callback reads it.
std::optional<std::string> callback_state(std::string_view text);

// A loopback request target for exactly the callback path, with or without a query.
bool is_callback_target(std::string_view target);

// A URL that is exactly the app's callback deep link, brisko://auth/callback (the scheme and host
// in any case), with or without a query.
bool is_callback_deep_link(std::string_view url);

// The request target of the first line of an HTTP request (its second word), empty when absent.
// Invalid UTF-8 is replaced first.
std::string request_target(std::string_view request_bytes);

// What a refusal of the token endpoint may show in the log and to the person, at most 200
// characters: the OAuth `error` code and `error_description` of a JSON answer, else the body as
// text, with every secret sent (`secrets`) in any spelling, every piece of one and every run that
// looks like a secret taken out. Never the raw body.
std::string refusal_detail(std::string_view body, const std::vector<std::string>& secrets);

struct TokenAnswer {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in;
};
// The token endpoint's JSON answer; nullopt when it is unusable (not one strict JSON object, no
// access token, a key of the wrong type).
std::optional<TokenAnswer> parse_token_answer(std::string_view body);

}  // namespace brisko
