// The token set, its refresh and the token endpoint call shared with the browser sign-in.
#include "auth/session.h"

#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "auth/oidc.h"
#include "auth/token_store.h"
#include "core/async.h"
#include "core/core.h"
#include "core/log.h"
#include "core/runtime.h"
#include "net/form.h"
#include "net/http_client.h"

namespace brisko {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMinLifetimeSecs = 61;
constexpr std::int64_t kDefaultExpiresIn = 300;
constexpr std::chrono::seconds kTokenRequestLimit = 30s;

// "400 Bad Request"; "570 <unknown status code>" for a number without a standard phrase.
std::string status_text(unsigned status) {
    auto phrase = net::reason_phrase(status);
    return std::to_string(status) + " " +
           (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

bool fresh(const TokenSet& set, std::int64_t now) {
    return set.expires_at - now >= kMinLifetimeSecs;
}

std::optional<std::string> form_value(const FormFields& form, std::string_view name) {
    std::optional<std::string> out;
    for (const auto& [k, v] : form)
        if (k == name) out = v;
    return out;
}

// The secrets sent in a token request, which a provider may echo back in an error answer.
std::vector<std::string> sent_secrets(const FormFields& form) {
    std::vector<std::string> out;
    for (const auto& [k, v] : form) {
        if (k == "refresh_token" || k == "access_token" || k == "code" || k == "code_verifier") {
            out.push_back(v);
        }
    }
    return out;
}

// Keeps the set in Core and its refresh token in the store; the caller holds core.session_store.
void store_tokens_locked(Core& core, const TokenSet& tokens) {
    const bool changed = core.refresh_token.get() != tokens.refresh_token;
    if (changed) {
        // The file store fails silently (the person signs in again next launch); the keychain
        // says so in the log.
        std::expected<void, std::string> written =
            core.token_store ? core.token_store->write(tokens.refresh_token)
                             : std::unexpected(std::string("no token store"));
        if (!written && !core.token_file) {
            log::warn("brisko_desktop_lib::config",
                      "couldn't save the sign-in to the keychain; you'll sign in again next launch",
                      {{"error", written.error()}});
        }
        core.refresh_token.set(tokens.refresh_token);
    }
    core.token_set.set(tokens);
}

// Stores a refreshed set only while the session it was refreshed for is still the kept one.
// Built outside the coroutine (g++ 12 rule, README).
std::function<bool()> store_refreshed_job(std::shared_ptr<Core> core, TokenSet set,
                                          std::string sent) {
    return [core = std::move(core), set = std::move(set), sent = std::move(sent)] {
        std::lock_guard g(core->session_store);
        if (core->refresh_token.get() != sent) return false;
        store_tokens_locked(*core, set);
        return true;
    };
}

// Keychain calls go over D-Bus and may block; they run on the blocking pool.
asio::awaitable<bool> store_refreshed(std::shared_ptr<Core> core, TokenSet set, std::string sent) {
    auto job = store_refreshed_job(core, std::move(set), std::move(sent));
    co_return co_await run_blocking(*core, std::move(job));
}

}  // namespace

std::string auth_error_text(const AuthError& e) {
    switch (e.kind) {
        case AuthError::Kind::Failed:
            return e.text;
        case AuthError::Kind::Unreachable:
            return "couldn't reach Brisko: " + e.text;
        case AuthError::Kind::Cancelled:
            return "sign-in cancelled";
    }
    return e.text;
}

asio::awaitable<std::expected<std::string, AuthError>> current_access_token(
    std::shared_ptr<Core> core) {
    {
        auto set = core->token_set.lock();
        if (set->has_value() && fresh(**set, core->clock->now_secs()))
            co_return (*set)->access_token;
    }
    co_return co_await refresh_session(core);
}

asio::awaitable<std::expected<std::string, AuthError>> refresh_session(std::shared_ptr<Core> core) {
    // What the caller saw before waiting its turn: a different set afterwards is another
    // caller's refresh, which this caller shares instead of spending the token a second time.
    auto seen = core->token_set.get();
    auto turn = co_await core->refresh_turn.lock();
    if (auto now_set = core->token_set.get();
        now_set && (!seen || now_set->access_token != seen->access_token ||
                    now_set->expires_at != seen->expires_at)) {
        co_return now_set->access_token;
    }

    auto sent = core->refresh_token.get();
    if (!sent) co_return std::unexpected(AuthError::failed("not signed in"));
    FormFields form;
    form.emplace_back("grant_type", "refresh_token");
    form.emplace_back("refresh_token", *sent);
    form.emplace_back("client_id", core->config.client_id);
    auto result = co_await token_request(core, std::move(form));
    if (!result) co_return std::unexpected(result.error());
    const bool stored = co_await store_refreshed(core, *result, *sent);
    if (stored) co_return result->access_token;
    // The kept session changed while the request was out. A sign-out must not be undone; a new
    // sign-in already stored a fresh set, which the caller gets instead.
    if (core->refresh_token.get()) {
        if (auto now_set = core->token_set.get()) co_return now_set->access_token;
    }
    co_return std::unexpected(AuthError::failed("not signed in"));
}

// The answer of the token endpoint read as the person's session sees it. A plain function, so
// coroutine frames stay small and hold none of its temporaries (g++ 12 rule, README).
static std::expected<TokenSet, AuthError> read_token_answer(
    const std::expected<net::HttpResponse, std::string>& answer, const FormFields& form,
    const Clock& clock) {
    if (!answer) return std::unexpected(AuthError::unreachable(answer.error()));
    const unsigned status = answer->status;

    // A busy or rate-limiting provider is passing trouble, not a refusal: the person stays
    // signed in and the caller tries again later.
    if (status == 408 || status == 425 || status == 429) {
        return std::unexpected(
            AuthError::unreachable("sign-in service answered " + status_text(status)));
    }
    if (status >= 400 && status <= 499) {
        // The text reaches the log and the settings page: the OAuth error and its description
        // with anything secret taken out, never the body as it came.
        return std::unexpected(
            AuthError::failed("the sign-in was refused (" + status_text(status) +
                              "): " + refusal_detail(answer->body, sent_secrets(form))));
    }
    if (status < 200 || status > 299) {
        return std::unexpected(
            AuthError::unreachable("sign-in service answered " + status_text(status)));
    }

    auto parsed = parse_token_answer(answer->body);
    if (!parsed) {
        return std::unexpected(
            AuthError::unreachable("the sign-in service's answer is not a token answer"));
    }
    std::optional<std::string> refresh = parsed->refresh_token;
    if (!refresh) refresh = form_value(form, "refresh_token");
    if (!refresh) return std::unexpected(AuthError::failed("no refresh token in the answer"));
    TokenSet set;
    set.access_token = std::move(parsed->access_token);
    set.refresh_token = std::move(*refresh);
    const std::int64_t expires_in = parsed->expires_in.value_or(kDefaultExpiresIn);
    const std::int64_t now = clock.now_secs();
    // Saturate rather than overflow on absurd lifetimes.
    if (expires_in > 0 && now > INT64_MAX - expires_in) {
        set.expires_at = INT64_MAX;
    } else if (expires_in < 0 && now < INT64_MIN - expires_in) {
        set.expires_at = INT64_MIN;
    } else {
        set.expires_at = now + expires_in;
    }
    return set;
}

asio::awaitable<std::expected<TokenSet, AuthError>> token_request(std::shared_ptr<Core> core,
                                                                  FormFields form) {
    if (!core->http) co_return std::unexpected(AuthError::unreachable("no HTTP client"));
    net::HttpRequest req;
    req.method = "POST";
    req.url = core->config.oidc_issuer + "/protocol/openid-connect/token";
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = net::form_encode(form);
    // A stalled provider must not hold the connection loop or the sign-in.
    req.timeout = scaled_limit(*core, kTokenRequestLimit);
    std::expected<net::HttpResponse, std::string> answer =
        co_await core->http->send(std::move(req));
    co_return read_token_answer(answer, form, *core->clock);
}

void store_tokens(Core& core, const TokenSet& tokens) {
    std::lock_guard g(core.session_store);
    store_tokens_locked(core, tokens);
}

}  // namespace brisko
