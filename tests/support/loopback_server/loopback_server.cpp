// The loopback server's network side: one io_context thread, one coroutine a connection, and a
// reader and a writer coroutine a WebSocket. Everything runs on that thread; the test thread
// reaches it only through run_on_io.
#include "loopback_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "test_pki.h"

namespace brisko::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Awaits with this token return the error code as the first tuple element instead of throwing,
// which is why every co_await below checks `ec` itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Compares ASCII letters without regard to case, as HTTP header names require: "Authorization"
// matches "authorization", while names of different length fail at once.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Throws with the PKI's error text when the certificates cannot be made. `ca_pem` is filled before
// the context is built, so clients can be given the CA to trust.
std::unique_ptr<asio::ssl::context> make_server_context(const std::vector<std::string>& names,
                                                        std::string& ca_pem) {
    auto pki = make_test_pki(names);
    if (!pki) {
        throw std::runtime_error(pki.error());
    }
    ca_pem = pki->ca_pem;
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(pki->cert_pem));
    context->use_private_key(asio::buffer(pki->key_pem), asio::ssl::context::pem);
    return context;
}

// With port 0 the system picks a free port; the constructor reads the real one back from
// local_endpoint. reuse_address lets a new server bind a port that an earlier one left in
// TIME_WAIT.
std::unique_ptr<tcp::acceptor> listen_on(asio::io_context& ioc, const std::string& host,
                                         unsigned short port) {
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    return acceptor;
}

}  // namespace

// Returns the first matching header, or "" when there is none, so an absent header and an empty
// one read the same.
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (same_name(k, name)) {
            return v;
        }
    }
    return {};
}

struct LoopbackServer::Impl {
    Impl(LoopbackServerOptions opts, Routes r);
    ~Impl();

    std::shared_ptr<WebSocket> newest_socket();

    LoopbackServerOptions options;
    Routes routes;
    std::string ca_pem;
    unsigned short port = 0;
    std::unique_ptr<asio::io_context> ioc;
    std::unique_ptr<asio::ssl::context> tls;
    std::unique_ptr<tcp::acceptor> acceptor;
    // Weak pointers, so the list never keeps a socket alive. Entries of ended sockets stay in the
    // list and are skipped by their open() check.
    std::vector<std::weak_ptr<WebSocket>> sockets;  // io thread only
    std::thread thread;
};

namespace {

using Impl = LoopbackServer::Impl;

// Shared with its own writer coroutine through enable_shared_from_this. All of its state is
// touched only on the io thread, through run_on_io, so it needs no locks.
template <typename Stream>
class SocketImpl final : public WebSocket, public std::enable_shared_from_this<SocketImpl<Stream>> {
  public:
    SocketImpl(Impl& impl, Stream stream, std::shared_ptr<WebSocketHandler> handler)
        : impl_(impl),
          ws_(std::move(stream)),
          signal_(ws_.get_executor()),
          paused_signal_(ws_.get_executor()),
          handler_(std::move(handler)) {}

    // Wakes the writer, which waits on signal_ set to expire at time_point::max; if the writer is
    // busy, it finds the step when it checks outbox_ again.
    void send(WsStep step) override {
        outbox_.push_back(std::move(step));
        signal_.cancel();
    }

    // Takes effect before the next read; a read already waiting still delivers its message.
    void pause_reading() override { paused_ = true; }

    void resume_reading() override {
        paused_ = false;
        paused_signal_.cancel();
    }

    bool open() const override { return !done_; }

    asio::awaitable<void> run(http::request<http::string_body> upgrade) {
        auto self = this->shared_from_this();
        // The WebSocket stream now handles its own idle and handshake timeouts, so the tcp_stream
        // timer is switched off below and cannot cut the connection.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(impl_.options.message_limit);
        // The peer's close frame is told as it arrives: the peer need not wait for our answer,
        // so the answer may find the connection gone.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) return;
            const auto code = ws_.reason().code;
            handler_->peer_close(
                code == websocket::close_code::none
                    ? std::nullopt
                    : std::optional<std::uint16_t>(static_cast<std::uint16_t>(code)));
        });
        beast::get_lowest_layer(ws_).expires_never();
        auto [ec] = co_await ws_.async_accept(upgrade, use_tuple);
        if (ec) {
            finish();
            co_return;
        }
        handler_->opened(*this);
        // Registered only after a successful handshake, so a refused upgrade never becomes the
        // newest socket. opened() may already call send(); the steps wait in outbox_ until the
        // writer starts.
        impl_.sockets.push_back(self);
        // The writer holds `self`, so the socket outlives run() while a write, delay or close is
        // still pending.
        asio::co_spawn(ws_.get_executor(), writer(self), asio::detached);
        beast::flat_buffer buffer;
        while (true) {
            // A loop, not an if: the timer wakes on any cancel, and reading goes on only once
            // paused_ is really false.
            while (paused_) {
                paused_signal_.expires_at(asio::steady_timer::time_point::max());
                co_await paused_signal_.async_wait(use_tuple);
            }
            // Any error ends the loop: the peer's close, a drop, a timeout, or a message over
            // message_limit.
            auto [rec, size] = co_await ws_.async_read(buffer, use_tuple);
            if (rec) {
                break;
            }
            // got_text describes the message just read, so binary frames and text frames reach the
            // handler told apart.
            const bool binary = !ws_.got_text();
            std::string data = beast::buffers_to_string(buffer.data());
            buffer.clear();
            handler_->message(*this, binary, std::move(data));
        }
        finish();
    }

  private:
    // Cancelling signal_ wakes a writer waiting for steps, so it sees done_ and returns.
    void finish() {
        done_ = true;
        signal_.cancel();
        handler_->closed();
    }

    // self keeps the socket alive while the writer runs.
    asio::awaitable<void> writer(std::shared_ptr<SocketImpl> /*self*/) {
        asio::steady_timer delay(ws_.get_executor());
        // Steps run strictly in order: a delay holds back every step queued after it.
        while (!done_) {
            if (outbox_.empty()) {
                signal_.expires_at(asio::steady_timer::time_point::max());
                co_await signal_.async_wait(use_tuple);
                continue;
            }
            WsStep step = std::move(outbox_.front());
            outbox_.pop_front();
            switch (step.kind) {
                case WsStep::Kind::text: {
                    // Sets the frame type for this message alone, so text and binary answers can
                    // be mixed.
                    ws_.text(!step.binary);
                    auto [ec, n] = co_await ws_.async_write(asio::buffer(step.data), use_tuple);
                    if (ec) {
                        co_return;
                    }
                    break;
                }
                case WsStep::Kind::close: {
                    websocket::close_reason reason;
                    if (step.code) {
                        // With no code, the close reason keeps close_code::none and the close
                        // frame carries no status.
                        reason.code = *step.code;
                    }
                    co_await ws_.async_close(reason, use_tuple);
                    co_return;
                }
                case WsStep::Kind::drop:
                    // Closes the TCP socket with no close frame and no TLS shutdown, so the peer
                    // sees the connection vanish; the reader's read then fails and calls finish().
                    beast::get_lowest_layer(ws_).close();
                    co_return;
                case WsStep::Kind::delay:
                    delay.expires_after(step.delay);
                    co_await delay.async_wait(use_tuple);
                    break;
                case WsStep::Kind::ping: {
                    auto [ec] = co_await ws_.async_ping({}, use_tuple);
                    if (ec) {
                        co_return;
                    }
                    break;
                }
                case WsStep::Kind::pong: {
                    auto [ec] = co_await ws_.async_pong({}, use_tuple);
                    if (ec) {
                        co_return;
                    }
                    break;
                }
            }
        }
    }

    Impl& impl_;
    websocket::stream<Stream> ws_;
    asio::steady_timer signal_;
    asio::steady_timer paused_signal_;
    std::deque<WsStep> outbox_;
    bool done_ = false;
    bool paused_ = false;
    std::shared_ptr<WebSocketHandler> handler_;
};

// Example: a target of "/a/b?x=1" gives path "/a/b" and query "x=1". Without '?', substr(0, npos)
// keeps the whole target and the query is "". Headers keep their order and their duplicates.
HttpRequest to_request(const http::request<http::string_body>& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    for (const auto& field : req) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = req.body();
    r.upgrade = websocket::is_upgrade(req);
    return r;
}

template <typename Stream>
asio::awaitable<void> shut_down(Stream& stream) {
    // Plain TCP: only the send side is shut down, so the client reads EOF after the response; the
    // error is ignored.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
        // TLS: close_notify is sent within a two-second bound, whatever its result, before the
        // socket is closed.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        co_await stream.async_shutdown(use_tuple);
    }
    beast::get_lowest_layer(stream).close();
}

// One keep-alive connection. The buffer outlives each request, so pipelined bytes already read are
// kept, while a fresh parser is needed for each message.
template <typename Stream>
asio::awaitable<void> serve_http(Impl& impl, Stream stream) {
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(impl.options.body_limit);
        // The timer is armed before the read, so request_timeout also bounds the idle wait between
        // keep-alive requests.
        if (impl.options.request_timeout) {
            beast::get_lowest_layer(stream).expires_after(*impl.options.request_timeout);
        } else {
            beast::get_lowest_layer(stream).expires_never();
        }
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec) {
            co_return;
        }
        // Switched off after the read, so a slow route, delay or stall is not cut by the request
        // timer.
        beast::get_lowest_layer(stream).expires_never();
        auto req = parser.release();
        Exchange exchange = impl.routes(to_request(req));

        if (auto* upgrade = std::get_if<Upgrade>(&exchange)) {
            // The route asked for an upgrade but the request is not a WebSocket one: the
            // connection is closed without any answer.
            if (!websocket::is_upgrade(req)) {
                beast::get_lowest_layer(stream).close();
                co_return;
            }
            if (upgrade->delay.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, upgrade->delay);
                co_await timer.async_wait(use_tuple);
            }
            // The stream moves into the socket. This coroutine awaits run(), so the connection
            // lasts until the WebSocket ends.
            auto socket = std::make_shared<SocketImpl<Stream>>(impl, std::move(stream),
                                                               std::move(upgrade->handler));
            co_await socket->run(std::move(req));
            co_return;
        }

        auto& answer = std::get<HttpAnswer>(exchange);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        if (answer.delay.count() > 0) {
            timer.expires_after(answer.delay);
            co_await timer.async_wait(use_tuple);
        }
        // The wait ends only when the io_context stops; its destruction then destroys this
        // coroutine frame.
        if (answer.stall) {
            // Keep the connection open without answering until the server stops.
            timer.expires_at(asio::steady_timer::time_point::max());
            co_await timer.async_wait(use_tuple);
            co_return;
        }
        if (answer.drop) {
            beast::get_lowest_layer(stream).close();
            co_return;
        }
        http::response<http::string_body> res{static_cast<http::status>(answer.status),
                                              req.version()};
        for (const auto& [k, v] : answer.headers) {
            res.insert(k, v);
        }
        res.body() = std::move(answer.body);
        // Keep-alive needs all three: Then::as_asked, the server option, and the request's own
        // wish. An HTTP/1.0 request without "Connection: keep-alive" gets "Connection: close" and
        // a shutdown after the write.
        res.keep_alive(answer.then == HttpAnswer::Then::as_asked && impl.options.keep_alive &&
                       req.keep_alive());
        res.prepare_payload();
        auto [wec, written] = co_await http::async_write(stream, res, use_tuple);
        // cut closes right after the write, even a failed one, with no half-close or TLS
        // close_notify first.
        if (answer.then == HttpAnswer::Then::cut) {
            beast::get_lowest_layer(stream).close();
        } else if (!wec && !res.keep_alive()) {
            co_await shut_down(stream);
        }
        // Runs after the write attempt and after any shutdown or cut, whether or not the write
        // succeeded.
        if (answer.on_sent) {
            answer.on_sent();
        }
        // The loop goes on only after a successful write on a keep-alive response.
        if (wec || !res.keep_alive()) {
            co_return;
        }
    }
}

asio::awaitable<void> serve(Impl& impl, tcp::socket socket) {
    if (!impl.tls) {
        co_await serve_http(impl, beast::tcp_stream(std::move(socket)));
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *impl.tls);
    // The TLS handshake is bounded to ten seconds; a failure drops the connection with no answer,
    // and serve_http resets the timer afterwards.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) {
        co_return;
    }
    co_await serve_http(impl, std::move(stream));
}

asio::awaitable<void> accept_loop(Impl& impl) {
    while (true) {
        auto [ec, socket] = co_await impl.acceptor->async_accept(use_tuple);
        // Only operation_aborted ends the loop; other accept errors are skipped and accepting goes
        // on.
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (!ec) {
            // no_delay sends small WebSocket frames at once; a failure to set it is ignored.
            socket.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(*impl.ioc, serve(impl, std::move(socket)), asio::detached);
        }
    }
}

}  // namespace

// The concurrency hint of 1 matches the single io thread. The TLS context, the listening socket
// and the port are all set before the thread starts, so port() and ca_pem() need no locking. If
// setup throws, no thread has been started.
LoopbackServer::Impl::Impl(LoopbackServerOptions opts, Routes r)
    : options(std::move(opts)), routes(std::move(r)), ioc(std::make_unique<asio::io_context>(1)) {
    if (options.tls) {
        tls = make_server_context(options.cert_names, ca_pem);
    }
    acceptor = listen_on(*ioc, options.host, options.port);
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*ioc, accept_loop(*this), asio::detached);
    thread = std::thread([this] { ioc->run(); });
}

// Stopping and joining first means no handler runs while the members below are destroyed. The
// acceptor goes before the io_context it refers to.
LoopbackServer::Impl::~Impl() {
    ioc->stop();
    if (thread.joinable()) {
        thread.join();
    }
    sockets.clear();
    acceptor.reset();
    ioc.reset();  // destroys the pending coroutines and their sockets
}

// Scans from the back, which holds the latest registration, and returns the first socket still
// alive and not done, or null.
std::shared_ptr<WebSocket> LoopbackServer::Impl::newest_socket() {
    for (auto it = sockets.rbegin(); it != sockets.rend(); ++it) {
        if (auto s = it->lock(); s && s->open()) {
            return s;
        }
    }
    return nullptr;
}

LoopbackServer::LoopbackServer(LoopbackServerOptions options, Routes routes)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(routes))) {}

LoopbackServer::~LoopbackServer() = default;

unsigned short LoopbackServer::port() const { return impl_->port; }
bool LoopbackServer::tls() const { return impl_->tls != nullptr; }
const std::string& LoopbackServer::host() const { return impl_->options.host; }
const std::string& LoopbackServer::ca_pem() const { return impl_->ca_pem; }

// On the io thread itself the function runs directly: posting and then waiting there would block
// the thread that has to run the task.
void LoopbackServer::run_on_io(const std::function<void()>& fn) {
    if (impl_->ioc->get_executor().running_in_this_thread()) {
        fn();
        return;
    }
    // The packaged_task carries any exception from `fn` back to this thread, where get() rethrows
    // it. The task lives on this stack, and get() keeps it alive until it has run.
    std::packaged_task<void()> task(fn);
    auto done = task.get_future();
    asio::post(*impl_->ioc, [&task] { task(); });
    done.get();
}

// Counts only the open sockets that `fn` was applied to. `fn` and `n` are captured by reference,
// which holds because run_on_io waits until the work is done.
std::size_t LoopbackServer::with_each_socket(const std::function<void(WebSocket&)>& fn) {
    std::size_t n = 0;
    run_on_io([&] {
        for (const auto& weak : impl_->sockets) {
            if (auto s = weak.lock(); s && s->open()) {
                fn(*s);
                ++n;
            }
        }
    });
    return n;
}

bool LoopbackServer::with_newest_socket(const std::function<void(WebSocket&)>& fn) {
    bool found = false;
    run_on_io([&] {
        if (auto s = impl_->newest_socket()) {
            fn(*s);
            found = true;
        }
    });
    return found;
}

}  // namespace brisko::fake
