// The browser sign-in: authorization code with PKCE, answered on a one-shot loopback listener or
// through the brisko://auth/callback deep link.
#include "auth/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <functional>
#include <variant>

#include "auth/answer_page.h"
#include "auth/loopback_server.h"
#include "auth/oidc.h"
#include "auth/sign_in_state.h"
#include "auth/token_store.h"
#include "core/app_state.h"
#include "core/async.h"
#include "core/core.h"
#include "core/log.h"
#include "core/oneshot.h"
#include "core/runtime.h"

namespace brisko {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kAnswerWait = 600s;
constexpr std::string_view kDeepLinkCallback = "brisko://auth/callback";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr const char* kAlreadyOpen = "a sign-in is already open in your browser";
constexpr const char* kTimedOut = "sign-in timed out; try again";
constexpr const char* kNoCode = "the browser didn't send a sign-in code";
constexpr const char* kMismatch = "the sign-in answer didn't match; try again";

// The check for an open sign-in and the change to signing_in are one step, so two sign-ins
// never run at once. Returns false when one is already open.
bool begin_sign_in(Core& core) {
    {
        auto status = core.status.lock();
        if (*status == Status::signing_in) return false;
        *status = Status::signing_in;
    }
    core.sign_in_error.set(std::nullopt);
    core.sign_in_link.set(std::nullopt);
    emit_state(core);
    return true;
}

// A listener on 127.0.0.1 with a port the system chooses; nullopt when that cannot be had.
std::optional<unsigned short> open_listener(tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    auto endpoint = acceptor.local_endpoint(ec);
    if (ec || endpoint.port() == 0) return std::nullopt;
    return endpoint.port();
}

const std::string& signed_in_page() {
    static const std::string page = callback_answer(
        "200 OK", answer_page("You're signed in",
                              "Brisko on this computer is connected. You can close this tab."));
    return page;
}

const std::string& not_finished_page(std::string_view status) {
    static const std::string ok = callback_answer(
        "200 OK", answer_page("Sign-in didn't finish", "Go back to the Brisko app and try again."));
    static const std::string bad = callback_answer(
        "400 Bad Request",
        answer_page("Sign-in didn't finish", "Go back to the Brisko app and try again."));
    return status == "200 OK" ? ok : bad;
}

// What one loopback request gets. Only a callback that echoes this sign-in's state ends the
// exchange: any local process can reach the port, so one without it (or with another) is told it
// didn't work and the sign-in goes on waiting for the browser.
// Built outside any coroutine, like store_job below.
LoopbackDecide callback_decider(std::string state) {
    return [state = std::move(state)](std::string_view target) -> LoopbackAnswer {
        if (!is_callback_target(target)) return {std::string(kNotFound), false};
        if (callback_state(target) != state) return {not_finished_page("400 Bad Request"), false};
        if (!parse_callback(target)) return {not_finished_page("200 OK"), true};
        return {signed_in_page(), true};
    };
}

// Outcome of the wait, before the code exchange.
struct Answer {
    enum class Kind { Text, Cancelled, TimedOut } kind = Kind::Text;
    std::optional<std::string> text;  // the callback's target or deep link; none = nothing
};

asio::awaitable<std::optional<std::string>> receive_deep_link(OneShotReceiver<std::string>& rx) {
    co_return co_await rx.receive();
}

// The race of the browser's answer (loopback or deep link), a cancel and the time limit. Every
// wait but the winner is cancelled, and the listener closes with this frame.
asio::awaitable<Answer> wait_for_answer(std::shared_ptr<Core> core, tcp::acceptor& acceptor,
                                        OneShotReceiver<std::string>& deep_link,
                                        std::string state) {
    using namespace asio::experimental::awaitable_operators;
    const auto read_limit = core->scaled(kLoopbackReadLimit);
    // Without a listener this never answers, and only a deep link can.
    auto loopback = serve_loopback({&acceptor}, read_limit, callback_decider(std::move(state)));
    auto first = co_await (std::move(loopback) || receive_deep_link(deep_link) ||
                           core->sign_in_cancel.wait() || sleep_for(core->scaled(kAnswerWait)));
    switch (first.index()) {
        case 0:
            co_return Answer{Answer::Kind::Text, std::get<0>(std::move(first))};
        case 1:
            co_return Answer{Answer::Kind::Text, std::get<1>(std::move(first))};
        case 2:
            co_return Answer{Answer::Kind::Cancelled, std::nullopt};
        default:
            co_return Answer{Answer::Kind::TimedOut, std::nullopt};
    }
}

// Built outside any coroutine (g++ 12 rule, README).
std::function<int()> store_job(std::shared_ptr<Core> core, TokenSet set) {
    return [core = std::move(core), set = std::move(set)] {
        store_tokens(*core, set);
        return 0;
    };
}

struct Prepared {
    std::string verifier;
    std::string state;
    std::string redirect_uri;
    std::string url;
};

Prepared prepare(const ServiceConfig& config, std::optional<unsigned short> port) {
    Prepared p;
    p.verifier = random_token(48);
    p.state = random_token(24);
    p.redirect_uri = port ? "http://127.0.0.1:" + std::to_string(*port) + "/callback"
                          : std::string(kDeepLinkCallback);
    p.url = authorization_url(config, p.redirect_uri, code_challenge(p.verifier), p.state);
    return p;
}

// The warning never carries the address: it holds the state.
std::string without(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "…");
    }
    return text;
}

// Without a browser the sign-in still waits: the page then offers its address to copy or to open
// again, since the person would otherwise wait for nothing.
void open_browser(Core& core, const Prepared& p) {
    std::expected<void, std::string> opened =
        core.shell ? core.shell->open_url(p.url) : std::unexpected(std::string("no desktop shell"));
    if (!opened) {
        log::warn("brisko_desktop_lib::core", "couldn't open the browser",
                  {{"error", without(without(opened.error(), p.url), p.state)}});
        core.sign_in_link.set(p.url);
        emit_state(core);
    }
}

// Steps from the listener to the token set; may throw (the random generator), which the caller
// turns into the error text.
asio::awaitable<std::expected<TokenSet, AuthError>> sign_in_flow(std::shared_ptr<Core> core) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    const auto port = open_listener(acceptor);
    const Prepared p = prepare(core->config, port);

    auto channel = make_oneshot<std::string>(ex);
    // An older sender is dropped.
    sign_in_state(*core).callback.set(WaitingSignIn{std::move(channel.first), p.state});
    open_browser(*core, p);

    Answer answer = co_await wait_for_answer(core, acceptor, channel.second, p.state);
    boost::system::error_code ignored;
    acceptor.close(ignored);

    if (answer.kind == Answer::Kind::Cancelled) co_return std::unexpected(AuthError::cancelled());
    if (answer.kind == Answer::Kind::TimedOut)
        co_return std::unexpected(AuthError::failed(kTimedOut));
    if (!answer.text) co_return std::unexpected(AuthError::failed(kNoCode));
    auto callback = parse_callback(*answer.text);
    if (!callback) co_return std::unexpected(AuthError::failed(kNoCode));
    if (callback->second != p.state) co_return std::unexpected(AuthError::failed(kMismatch));

    FormFields form;
    form.emplace_back("grant_type", "authorization_code");
    form.emplace_back("client_id", core->config.client_id);
    form.emplace_back("code", callback->first);
    form.emplace_back("redirect_uri", p.redirect_uri);
    form.emplace_back("code_verifier", p.verifier);
    co_return co_await token_request(core, std::move(form));
}

void drop_callback_sender(Core& core) {
    std::optional<WaitingSignIn> sender;
    {
        auto slot = sign_in_state(core).callback.lock();
        sender = std::exchange(*slot, std::nullopt);
    }
}

void finish_failed(Core& core, const AuthError& error) {
    if (error.kind != AuthError::Kind::Cancelled) core.sign_in_error.set(auth_error_text(error));
    set_status(core, Status::signed_out);
}

}  // namespace

asio::awaitable<std::expected<void, AuthError>> run_oidc_sign_in(std::shared_ptr<Core> core) {
    if (!begin_sign_in(*core)) co_return std::unexpected(AuthError::failed(kAlreadyOpen));

    std::expected<TokenSet, AuthError> tokens = std::unexpected(AuthError::failed(kNoCode));
    try {
        tokens = co_await on_own_strand(sign_in_flow(core));
    } catch (const std::exception& e) {
        tokens = std::unexpected(AuthError::failed(e.what()));
    } catch (...) {
        tokens = std::unexpected(AuthError::failed(kNoCode));
    }
    drop_callback_sender(*core);
    core->sign_in_link.set(std::nullopt);

    if (!tokens) {
        finish_failed(*core, tokens.error());
        co_return std::unexpected(tokens.error());
    }
    auto job = store_job(core, std::move(*tokens));
    co_await run_blocking(*core, std::move(job));
    set_status(*core, Status::connecting);
    core->wake_bridge.notify_one();
    sign_in_state(*core).signed_in.notify_waiters();
    co_return std::expected<void, AuthError>{};
}

void on_deep_link(Core& core, const std::vector<std::string>& urls) {
    // The whole batch is ignored when any entry is not a URL.
    std::vector<std::string> parsed;
    parsed.reserve(urls.size());
    for (const auto& text : urls) {
        auto view = boost::urls::parse_uri(text);
        if (!view) return;
        boost::urls::url url(*view);
        url.normalize_scheme();
        parsed.emplace_back(url.buffer());
    }
    for (auto& url : parsed) {
        if (!is_callback_deep_link(url)) continue;
        // Any local process can launch a link: only one with the waiting sign-in's state is
        // taken, and the sign-in waits on past the others.
        std::optional<WaitingSignIn> waiting;
        {
            auto slot = sign_in_state(core).callback.lock();
            if (*slot && callback_state(url) == (*slot)->state) {
                waiting = std::exchange(*slot, std::nullopt);
            }
        }
        // A sign-in that stopped waiting simply never reads it.
        if (waiting) waiting->sender.send(std::move(url));
    }
}

}  // namespace brisko
