// The ChatGPT connection flow, read top to bottom: bind the loopback port, ask the service for the
// sign-in address, open it, wait for the browser's callback (or the time limit, or a cancel), hand
// the code over and reply.
#include "chatgpt/chatgpt.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <tuple>
#include <variant>

#include "auth/answer_page.h"
#include "base/fill.h"
#include "base/json.h"
#include "core/async.h"
#include "core/core.h"
#include "core/log.h"
#include "core/sync.h"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "brisko_desktop_lib::chatgpt";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBytes = 8192;
constexpr std::string_view kCouldNotStart = "Brisko couldn't start the ChatGPT sign-in.";

using Flow = std::expected<std::string, std::string>;  // a value, or the failure text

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

// A listener on one loopback address; closed (not open) when the address or port can't be had.
std::unique_ptr<tcp::acceptor> listen_on(const asio::any_io_executor& ex, const tcp::endpoint& at) {
    auto acceptor = std::make_unique<tcp::acceptor>(ex);
    boost::system::error_code ec;
    acceptor->open(at.protocol(), ec);
    if (!ec && at.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor->non_blocking(true, ec);
    if (ec) return nullptr;
    return acceptor;
}

asio::awaitable<void> pause(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(use_tuple);
}

// The next connection on either listener. Waiting for a listener to become readable takes nothing
// from it, so a connection ready on the other one at the same moment stays queued for the next
// round instead of being accepted and thrown away. `would_block` means the connection went again
// before it could be taken.
asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_either(
    tcp::acceptor* v4, tcp::acceptor* v6) {
    tcp::acceptor* ready = v4 ? v4 : v6;
    boost::system::error_code ec;
    if (v4 && v6) {
        auto got = co_await (v4->async_wait(tcp::acceptor::wait_read, use_tuple) ||
                             v6->async_wait(tcp::acceptor::wait_read, use_tuple));
        ready = got.index() == 0 ? v4 : v6;
        ec = std::visit([](const auto& r) { return std::get<0>(r); }, got);
    } else {
        std::tie(ec) = co_await ready->async_wait(tcp::acceptor::wait_read, use_tuple);
    }
    tcp::socket socket(ready->get_executor());
    if (!ec) ready->accept(socket, ec);  // the listener does not block
    co_return std::tuple{ec, std::move(socket)};
}

// Serves the loopback callback one connection at a time until one carries a code (the value) or
// an error (the failure text).
asio::awaitable<Flow> serve_callbacks(tcp::acceptor* v4, tcp::acceptor* v6, std::string state,
                                      std::chrono::nanoseconds read_limit) {
    for (;;) {
        auto [accept_error, socket] = co_await accept_either(v4, v6);
        if (accept_error == asio::error::operation_aborted)
            co_return std::unexpected(std::string());
        if (accept_error == asio::error::would_block || accept_error == asio::error::try_again)
            continue;
        if (accept_error) {
            // Out of descriptors and the like: try again shortly rather than spin.
            co_await pause(std::chrono::milliseconds(50));
            continue;
        }
        std::array<char, kReadBytes> buf{};
        auto read = co_await with_read_timeout(socket.async_read_some(asio::buffer(buf), use_tuple),
                                               read_limit);
        boost::system::error_code ignored;
        if (!read) {
            socket.close(ignored);
            continue;
        }
        const auto target = loopback_request_target(std::string_view(buf.data(), *read));
        const std::string url = "http://localhost" + target.value_or("");
        if (!target || !target->starts_with(kChatgptCallbackPath) || !boost::urls::parse_uri(url)) {
            co_await write_callback_page(socket, "404 Not Found", "");
            socket.close(ignored);
            continue;
        }
        const auto code = query_param(url, "code");
        const auto got_state = query_param(url, "state");
        const auto error = query_param(url, "error");
        if (!got_state || *got_state != state) {
            co_await write_callback_page(
                socket, "400 Bad Request",
                answer_page("This sign-in link is old", "Go back to Brisko and start again."));
            socket.close(ignored);
            continue;
        }
        if (error) {
            co_await write_callback_page(
                socket, "200 OK",
                answer_page("ChatGPT wasn't connected",
                            "Nothing changed. Go back to Brisko to try again."));
            socket.close(ignored);
            co_return std::unexpected(std::string(*error == "access_denied"
                                                      ? "You cancelled the ChatGPT sign-in."
                                                      : "ChatGPT didn't finish the sign-in."));
        }
        if (code) {
            co_await write_callback_page(
                socket, "200 OK",
                answer_page("ChatGPT is connected",
                            "Your agents can use your ChatGPT plan now. You can close this tab "
                            "and go back to Brisko."));
            socket.close(ignored);
            co_return *code;
        }
        socket.close(ignored);
    }
}

asio::awaitable<json> run_flow(std::shared_ptr<Core> core) {
    Core& c = *core;
    const auto ex = co_await asio::this_coro::executor;

    // 1. Either loopback address is enough.
    auto v4 = listen_on(ex, tcp::endpoint(asio::ip::address_v4::loopback(), kChatgptPort));
    auto v6 = listen_on(ex, tcp::endpoint(asio::ip::address_v6::loopback(), kChatgptPort));
    if (!v4 && !v6) {
        co_return failure(fill(
            "Another app is using port {} (often the Codex app or CLI signing in). Close it, or "
            "use a code instead.",
            kChatgptPort));
    }

    // 2-4. The sign-in address from the service.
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

    // 5.
    if (c.shell == nullptr) co_return failure("Couldn't open your browser: no desktop");
    if (auto opened = c.shell->open_url(*url); !opened) {
        co_return failure(fill("Couldn't open your browser: {}", opened.error()));
    }

    // 6. The first of: the callback, the time limit, the person's cancel.
    asio::steady_timer limit(ex);
    limit.expires_after(c.scaled(kChatgptCallbackLimit));
    auto waited =
        co_await (serve_callbacks(v4.get(), v6.get(), *state, c.scaled(kLoopbackReadLimit)) ||
                  limit.async_wait(asio::use_awaitable) || c.sign_in_cancel.wait());

    // 7.
    boost::system::error_code ignored;
    if (v4) v4->close(ignored);
    if (v6) v6->close(ignored);
    if (waited.index() == 1) co_return failure("The ChatGPT sign-in timed out. Try again.");
    if (waited.index() == 2) co_return failure("Sign-in cancelled.");
    const Flow& code = std::get<0>(waited);
    if (!code) co_return failure(code.error());

    // 8-9.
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
