// The one OpenID Connect session: tokens, refresh, browser sign-in and sign-out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"

namespace brisko {

struct Core;

struct AuthError {
    enum class Kind { Failed, Unreachable, Cancelled };
    Kind kind = Kind::Failed;
    std::string text;  // empty for Cancelled

    static AuthError failed(std::string t) { return {Kind::Failed, std::move(t)}; }
    static AuthError unreachable(std::string t) { return {Kind::Unreachable, std::move(t)}; }
    static AuthError cancelled() { return {Kind::Cancelled, {}}; }
};

// "the text", "couldn't reach Brisko: {}", or "sign-in cancelled".
std::string auth_error_text(const AuthError& e);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The cached access token while at least 61 s remain, else a refresh first.
boost::asio::awaitable<std::expected<std::string, AuthError>> current_access_token(
    std::shared_ptr<Core> core);
boost::asio::awaitable<std::expected<std::string, AuthError>> refresh_session(
    std::shared_ptr<Core> core);
boost::asio::awaitable<std::expected<TokenSet, AuthError>> token_request(std::shared_ptr<Core> core,
                                                                         FormFields form);
void store_tokens(Core& core, const TokenSet& tokens);

// The whole browser sign-in; the status goes to signing_in while it waits.
boost::asio::awaitable<std::expected<void, AuthError>> run_oidc_sign_in(std::shared_ptr<Core> core);
// Links opened while the app runs (brisko://auth/callback… completes a waiting sign-in).
void on_deep_link(Core& core, const std::vector<std::string>& urls);

// Signs out: final status signed_out (the person's choice) or revoked (the service's).
boost::asio::awaitable<void> perform_sign_out(std::shared_ptr<Core> core, Status final_status,
                                              bool tell_provider);

}  // namespace brisko
