// Serving the browser's return on a loopback listener. Any local process can connect to such a
// port, so no single connection may hold up the others: each one gets its own coroutine and its
// own time limit, the oldest is dropped when too many are open, and a request counts only once its
// whole head has arrived.
#include "auth/loopback_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <map>
#include <memory>

#include "auth/oidc.h"
#include "core/program_timer.h"

namespace brisko {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
// After an accept failure such as running out of descriptors: try again shortly, not at once.
constexpr std::chrono::milliseconds kAcceptRetry{50};

// What the listeners and their connections share; only touched on the caller's strand.
struct Exchange {
    explicit Exchange(const asio::any_io_executor& ex)
        : wake(ex, asio::steady_timer::time_point::max()) {}
    std::map<std::uint64_t, std::shared_ptr<tcp::socket>> open;  // oldest first
    std::uint64_t next_id = 0;
    bool ended = false;
    std::optional<std::string> result;
    asio::steady_timer wake;  // cancelled once a connection ends the exchange
};

void drop(Exchange& ex, std::uint64_t id) {
    auto it = ex.open.find(id);
    if (it == ex.open.end()) return;
    boost::system::error_code ignored;
    it->second->close(ignored);
    ex.open.erase(it);
}

// One piece of the request, or nothing when the connection failed, closed with an error or ran
// out of time.
asio::awaitable<std::optional<std::size_t>> read_piece(tcp::socket& socket,
                                                       asio::mutable_buffer buf,
                                                       ProgramClock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    ProgramTimer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await (socket.async_read_some(buf, use_tuple) || timer.async_wait(use_tuple));
    if (first.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(first);
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::nullopt;
    co_return n;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Exchange> ex, std::uint64_t id,
                                       std::shared_ptr<tcp::socket> socket,
                                       std::chrono::nanoseconds read_limit,
                                       std::shared_ptr<LoopbackDecide> decide) {
    const auto deadline =
        ProgramClock::now() + std::chrono::duration_cast<ProgramClock::duration>(read_limit);
    std::string head;
    std::array<char, 2048> piece{};
    bool too_large = false;
    for (;;) {
        auto n = co_await read_piece(*socket, asio::buffer(piece), deadline);
        if (!n) {
            // Silent, broken or too slow: it says nothing about the sign-in.
            drop(*ex, id);
            co_return;
        }
        if (*n == 0) break;  // the peer finished sending
        head.append(piece.data(), *n);
        if (request_head_complete(head)) break;
        if (head.size() >= kLoopbackRequestBytes) {
            too_large = true;
            break;
        }
    }
    if (ex->ended || !socket->is_open()) co_return;
    if (head.empty()) {
        drop(*ex, id);
        co_return;
    }
    LoopbackAnswer answer =
        too_large ? LoopbackAnswer{std::string(kTooLarge), false} : (*decide)(request_target(head));
    if (!answer.bytes.empty()) {
        co_await asio::async_write(*socket, asio::buffer(answer.bytes), use_tuple);
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_send, ignored);
    }
    drop(*ex, id);
    if (answer.done && !ex->ended && !ex->result) {
        ex->result = request_target(head);
        ex->wake.cancel();
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Exchange> ex, tcp::acceptor* listener,
                                  std::chrono::nanoseconds read_limit,
                                  std::shared_ptr<LoopbackDecide> decide) {
    const auto executor = co_await asio::this_coro::executor;
    while (!ex->ended) {
        auto socket = std::make_shared<tcp::socket>(executor);
        auto [ec] = co_await listener->async_accept(*socket, use_tuple);
        if (ex->ended) co_return;
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) {
            ProgramTimer pause(executor,
                               std::chrono::duration_cast<ProgramClock::duration>(kAcceptRetry));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (ex->open.size() >= kLoopbackConnections) drop(*ex, ex->open.begin()->first);
        const auto id = ex->next_id++;
        ex->open.emplace(id, socket);
        asio::co_spawn(executor, serve_connection(ex, id, socket, read_limit, decide),
                       asio::detached);
    }
}

}  // namespace

bool request_head_complete(std::string_view bytes) {
    return bytes.find("\r\n\r\n") != std::string_view::npos ||
           bytes.find("\n\n") != std::string_view::npos;
}

asio::awaitable<std::optional<std::string>> serve_loopback(std::vector<tcp::acceptor*> listeners,
                                                           std::chrono::nanoseconds read_limit,
                                                           LoopbackDecide decide) {
    const auto executor = co_await asio::this_coro::executor;
    auto ex = std::make_shared<Exchange>(executor);
    auto shared_decide = std::make_shared<LoopbackDecide>(std::move(decide));
    for (auto* listener : listeners) {
        if (listener == nullptr || !listener->is_open()) continue;
        asio::co_spawn(executor, accept_loop(ex, listener, read_limit, shared_decide),
                       asio::detached);
    }
    // The timer never expires: it wakes when the connection that ends the exchange cancels it,
    // or when the caller cancels this wait. Either way everything still open is closed here.
    if (!ex->result) co_await ex->wake.async_wait(use_tuple);
    ex->ended = true;
    boost::system::error_code ignored;
    for (auto* listener : listeners) {
        if (listener) listener->cancel(ignored);
    }
    while (!ex->open.empty()) drop(*ex, ex->open.begin()->first);
    co_return std::move(ex->result);
}

}  // namespace brisko
