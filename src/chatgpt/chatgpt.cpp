// The ChatGPT connection flow, read top to bottom: bind the loopback port, ask the service for the
// sign-in address, open it, wait for the browser's callback (or the time limit, or a cancel), hand
// the code over and reply.
#include "chatgpt/chatgpt.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <tuple>
#include <variant>

#include "auth/answer_page.h"
#include "auth/loopback_server.h"
#include "base/fill.h"
#include "base/json.h"
#include "core/async.h"
#include "core/core.h"
#include "core/log.h"
#include "core/program_timer.h"
#include "core/sync.h"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "brisko_desktop_lib::chatgpt";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kCouldNotStart = "Brisko couldn't start the ChatGPT sign-in.";

using Flow = std::expected<std::string, std::string>;  // a value, or the failure text

std::string port_taken_text() {
    return fill(
        "Another app is using port {} (often the Codex app or CLI signing in). Close it, or use a "
        "code instead.",
        kChatgptPort);
}

json failure(std::string_view error) {
    json reply = json::object();
    reply["ok"] = false;
    reply["error"] = std::string(error);
    return reply;
}

json success(const std::optional<std::string>& email) {
    json reply = json::object();
    reply["ok"] = true;
    reply["email"] = email ? json(*email) : json(nullptr);
    return reply;
}

// A listener on one loopback address, or the error that kept it from being had.
struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
    boost::system::error_code error;
    // Someone else holds the port there; an address this machine lacks is not taken by anyone.
    bool taken() const {
        return !acceptor && error != boost::system::errc::address_not_available &&
               error != boost::system::errc::address_family_not_supported;
    }
};

Listener listen_on(const asio::any_io_executor& ex, const tcp::endpoint& at) {
    auto acceptor = std::make_unique<tcp::acceptor>(ex);
    boost::system::error_code ec;
    acceptor->open(at.protocol(), ec);
    if (!ec && at.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return {nullptr, ec};
    return {std::move(acceptor), {}};
}

// The loopback addresses the browser may come back to, from the redirect address inside the
// sign-in address: 127.0.0.1 or [::1] when it names one, both for localhost or when it names none
// (a browser tries either for localhost).
struct Needed {
    bool v4 = true;
    bool v6 = true;
};

Needed needed_addresses(std::string_view sign_in_url) {
    const auto redirect = query_param(sign_in_url, "redirect_uri");
    if (!redirect) return {};
    auto parsed = boost::urls::parse_uri(*redirect);
    if (!parsed || !parsed->has_authority()) return {};
    boost::system::error_code ec;
    std::string host(parsed->encoded_host());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const auto address = asio::ip::make_address(host, ec);
    if (ec || !address.is_loopback()) return {};
    return {address.is_v4(), address.is_v6()};
}

// What one connection on the callback port gets back; the flow goes on past the connection whose
// answer is `done`.
LoopbackAnswer decide_callback(std::string_view target, const std::string& state) {
    const std::string url = "http://localhost" + std::string(target);
    if (!target.starts_with(kChatgptCallbackPath) || !boost::urls::parse_uri(url)) {
        return {callback_answer("404 Not Found", ""), false};
    }
    const auto got_state = query_param(url, "state");
    if (!got_state || *got_state != state) {
        return {
            callback_answer("400 Bad Request", answer_page("This sign-in link is old",
                                                           "Go back to Brisko and start again.")),
            false};
    }
    if (query_param(url, "error")) {
        return {callback_answer("200 OK",
                                answer_page("ChatGPT wasn't connected",
                                            "Nothing changed. Go back to Brisko to try again.")),
                true};
    }
    if (query_param(url, "code")) {
        return {callback_answer(
                    "200 OK",
                    answer_page("ChatGPT is connected",
                                "Your agents can use your ChatGPT plan now. You can close this tab "
                                "and go back to Brisko.")),
                true};
    }
    return {std::string(), false};  // closed without an answer
}

// Built outside any coroutine (g++ 12 rule, README).
LoopbackDecide callback_decider(std::string state) {
    return [state = std::move(state)](std::string_view target) {
        return decide_callback(target, state);
    };
}

// Outside the coroutine: no braced list in a co_await (g++ 12 rule, README).
std::vector<tcp::acceptor*> both(tcp::acceptor* v4, tcp::acceptor* v6) {
    std::vector<tcp::acceptor*> out;
    out.push_back(v4);
    out.push_back(v6);
    return out;
}

// Serves the loopback callback, every connection on its own, until one carries a code (the value)
// or an error (the failure text).
asio::awaitable<Flow> serve_callbacks(tcp::acceptor* v4, tcp::acceptor* v6, std::string state,
                                      std::chrono::nanoseconds read_limit) {
    auto target = co_await serve_loopback(both(v4, v6), read_limit, callback_decider(state));
    if (!target) co_return std::unexpected(std::string());
    const std::string url = "http://localhost" + *target;
    if (auto error = query_param(url, "error")) {
        co_return std::unexpected(std::string(*error == "access_denied"
                                                  ? "You cancelled the ChatGPT sign-in."
                                                  : "ChatGPT didn't finish the sign-in."));
    }
    co_return query_param(url, "code").value_or(std::string());
}

asio::awaitable<json> run_flow(std::shared_ptr<Core> core) {
    Core& c = *core;
    const auto ex = co_await asio::this_coro::executor;

    // The callback port on both loopback addresses, as far as this machine has them.
    auto v4_listener = listen_on(ex, tcp::endpoint(asio::ip::address_v4::loopback(), kChatgptPort));
    auto v6_listener = listen_on(ex, tcp::endpoint(asio::ip::address_v6::loopback(), kChatgptPort));
    auto& v4 = v4_listener.acceptor;
    auto& v6 = v6_listener.acceptor;
    if (!v4 && !v6) co_return failure(port_taken_text());

    // The sign-in address and its state, from the service, checked before anything opens it.
    json start = json::object();
    start["type"] = "chatgpt.start";
    start["consent"] = true;
    auto authorize = co_await bridge_request(c, start, c.scaled(kChatgptStartLimit));
    if (!authorize) co_return failure(authorize.error());
    if (string_member(*authorize, "type") != "chatgpt.authorize") {
        co_return failure(string_member(*authorize, "error").value_or(std::string(kCouldNotStart)));
    }
    const auto url = string_member(*authorize, "url");
    const auto state = string_member(*authorize, "state");
    if (!url || !state) co_return failure(kCouldNotStart);
    if (!safe_sign_in_url(*url)) {
        log::warn(kLogTarget, "the ChatGPT sign-in address is not one the app opens");
        co_return failure(kCouldNotStart);
    }
    // Whoever holds the port on an address the browser may come back to would get the code.
    const Needed needed = needed_addresses(*url);
    for (const auto& [need, listener, address] : {std::tuple{needed.v4, &v4_listener, "127.0.0.1"},
                                                  std::tuple{needed.v6, &v6_listener, "[::1]"}}) {
        if (need && listener->taken()) {
            log::warn(kLogTarget, "the ChatGPT callback port is taken on a loopback address",
                      {{"address", fill("{}:{}", address, kChatgptPort)},
                       {"error", listener->error.message()}});
            co_return failure(port_taken_text());
        }
    }

    // The person's browser.
    if (c.shell == nullptr) co_return failure("Couldn't open your browser: no desktop");
    if (auto opened = c.shell->open_url(*url); !opened) {
        co_return failure(fill("Couldn't open your browser: {}", opened.error()));
    }

    // The first of: the callback, the time limit, the person's cancel.
    ProgramTimer limit(ex);
    limit.expires_after(c.scaled(kChatgptCallbackLimit));
    auto waited =
        co_await (serve_callbacks(v4.get(), v6.get(), *state, c.scaled(kLoopbackReadLimit)) ||
                  limit.async_wait(asio::use_awaitable) || c.sign_in_cancel.wait());

    // The port is let go whatever ended the wait.
    boost::system::error_code ignored;
    if (v4) v4->close(ignored);
    if (v6) v6->close(ignored);
    if (waited.index() == 1) co_return failure("The ChatGPT sign-in timed out. Try again.");
    if (waited.index() == 2) co_return failure("Sign-in cancelled.");
    const Flow& code = std::get<0>(waited);
    if (!code) co_return failure(code.error());

    // The code goes to the service, whose answer is the flow's.
    json hand_over = json::object();
    hand_over["type"] = "chatgpt.code";
    hand_over["code"] = *code;
    hand_over["state"] = *state;
    auto done = co_await bridge_request(c, hand_over, c.scaled(kChatgptCodeLimit));
    if (!done) co_return failure(done.error());
    if (bool_member(*done, "ok") == true) {
        co_return success(string_member(*done, "email"));
    }
    co_return failure(
        string_member(*done, "error").value_or("ChatGPT couldn't be connected. Try again."));
}

}  // namespace

asio::awaitable<json> chatgpt_sign_in(std::shared_ptr<Core> core) {
    std::string error;
    try {
        co_return co_await on_own_strand(run_flow(std::move(core)));
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown failure";
    }
    log::warn(kLogTarget, "the ChatGPT connection failed", {{"error", error}});
    co_return failure("ChatGPT couldn't be connected. Try again.");
}

}  // namespace brisko
