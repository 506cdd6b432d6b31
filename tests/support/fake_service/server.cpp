// The fake service's network side: one io_context thread, HTTP/1.1 with keep-alive, optional
// TLS, and the device WebSocket. Everything on that thread; the test thread reaches sessions
// only through run_on_io.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

#include "listener.h"
#include "state.h"
#include "test_pki.h"

namespace brisko::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using detail::DeviceAction;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

class DeviceSession {
  public:
    virtual ~DeviceSession() = default;
    virtual void enqueue(DeviceAction action) = 0;
    virtual void listen() = 0;
    virtual bool open() const = 0;
};

}  // namespace

struct FakeService::Impl {
    explicit Impl(FakeServiceOptions opts);
    ~Impl();

    template <typename Fn>
    auto run_on_io(Fn fn) -> decltype(fn());

    std::shared_ptr<DeviceSession> newest_session();

    FakeServiceOptions options;
    detail::State state;
    std::string ca_pem;
    unsigned short port = 0;
    std::unique_ptr<asio::io_context> ioc;
    std::unique_ptr<asio::ssl::context> tls;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::vector<std::weak_ptr<DeviceSession>> sessions;  // io thread only
    std::thread thread;
};

namespace {

using Impl = FakeService::Impl;

template <typename Stream>
class DeviceSessionImpl final : public DeviceSession,
                                public std::enable_shared_from_this<DeviceSessionImpl<Stream>> {
  public:
    DeviceSessionImpl(Impl& impl, Stream stream, std::size_t number, DeviceScript script)
        : impl_(impl),
          ws_(std::move(stream)),
          signal_(ws_.get_executor()),
          deaf_signal_(ws_.get_executor()),
          number_(number),
          script_(std::move(script)) {}

    void enqueue(DeviceAction action) override {
        outbox_.push_back(std::move(action));
        signal_.cancel();
    }

    void listen() override {
        deaf_ = false;
        deaf_signal_.cancel();
    }

    bool open() const override { return !done_; }

    asio::awaitable<void> run(http::request<http::string_body> upgrade) {
        auto self = this->shared_from_this();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(16 * 1024 * 1024);
        // The app's close frame is logged as it arrives: the app need not wait for our answer,
        // so the answer may find the connection gone.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) return;
            const auto code = ws_.reason().code;
            impl_.state.device_peer_close(
                code == websocket::close_code::none
                    ? std::nullopt
                    : std::optional<std::uint16_t>(static_cast<std::uint16_t>(code)));
        });
        beast::get_lowest_layer(ws_).expires_never();
        auto [ec] = co_await ws_.async_accept(upgrade, use_tuple);
        if (ec) {
            co_return;
        }
        impl_.state.device_opened();
        impl_.sessions.push_back(self);
        asio::co_spawn(ws_.get_executor(), writer(self), asio::detached);
        bool hello_seen = false;
        beast::flat_buffer buffer;
        while (true) {
            if (hello_seen && script_.deaf_after_hello) {
                deaf_ = true;
                script_.deaf_after_hello = false;
            }
            while (deaf_) {
                deaf_signal_.expires_at(asio::steady_timer::time_point::max());
                co_await deaf_signal_.async_wait(use_tuple);
            }
            auto [rec, size] = co_await ws_.async_read(buffer, use_tuple);
            if (rec) {
                break;
            }
            auto actions = impl_.state.device_message(number_, script_, hello_seen, !ws_.got_text(),
                                                      beast::buffers_to_string(buffer.data()));
            buffer.clear();
            for (auto& a : actions) {
                enqueue(std::move(a));
            }
        }
        done_ = true;
        signal_.cancel();
        impl_.state.device_closed();
    }

  private:
    // self keeps the session alive while the writer runs.
    asio::awaitable<void> writer(std::shared_ptr<DeviceSessionImpl> /*self*/) {
        asio::steady_timer delay(ws_.get_executor());
        while (!done_) {
            if (outbox_.empty()) {
                signal_.expires_at(asio::steady_timer::time_point::max());
                co_await signal_.async_wait(use_tuple);
                continue;
            }
            DeviceAction action = std::move(outbox_.front());
            outbox_.pop_front();
            switch (action.kind) {
                case DeviceAction::Kind::text: {
                    ws_.text(!action.binary);
                    auto [ec, n] = co_await ws_.async_write(asio::buffer(action.text), use_tuple);
                    if (ec) {
                        co_return;
                    }
                    break;
                }
                case DeviceAction::Kind::close: {
                    websocket::close_reason reason;
                    if (action.code != DeviceScript::kNoCode) {
                        reason.code = action.code;
                    }
                    co_await ws_.async_close(reason, use_tuple);
                    co_return;
                }
                case DeviceAction::Kind::drop:
                    beast::get_lowest_layer(ws_).close();
                    co_return;
                case DeviceAction::Kind::delay:
                    delay.expires_after(action.delay);
                    co_await delay.async_wait(use_tuple);
                    break;
                case DeviceAction::Kind::ping: {
                    auto [ec] = co_await ws_.async_ping({}, use_tuple);
                    if (ec) {
                        co_return;
                    }
                    break;
                }
                case DeviceAction::Kind::pong: {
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
    asio::steady_timer deaf_signal_;
    std::deque<DeviceAction> outbox_;
    bool done_ = false;
    bool deaf_ = false;
    std::size_t number_;
    DeviceScript script_;
};

Request to_request(const http::request<http::string_body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    for (const auto& field : req) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = req.body();
    return r;
}

template <typename Stream>
asio::awaitable<void> close_stream(Stream& stream) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        co_await stream.async_shutdown(use_tuple);
    }
    beast::get_lowest_layer(stream).close();
}

template <typename Stream>
asio::awaitable<void> serve_http(Impl& impl, Stream stream) {
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        beast::get_lowest_layer(stream).expires_never();
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec) {
            co_return;
        }
        auto req = parser.release();
        Request request = to_request(req);

        if (websocket::is_upgrade(req) && request.path == FakeService::kDevicePath) {
            impl.state.log_request(request);
            auto [number, script] = impl.state.device_upgrade(request);
            if (script.drop_upgrade) {
                beast::get_lowest_layer(stream).close();
                co_return;
            }
            if (script.refuse_status) {
                http::response<http::string_body> res{
                    static_cast<http::status>(*script.refuse_status), req.version()};
                res.set(http::field::content_type, "application/json");
                res.body() = R"({"title":"upgrade refused"})";
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(stream, res, use_tuple);
                co_await close_stream(stream);
                co_return;
            }
            if (script.upgrade_delay.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, script.upgrade_delay);
                co_await timer.async_wait(use_tuple);
            }
            auto session = std::make_shared<DeviceSessionImpl<Stream>>(impl, std::move(stream),
                                                                       number, std::move(script));
            co_await session->run(std::move(req));
            co_return;
        }

        Reply reply = impl.state.answer(request);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        if (reply.delay.count() > 0) {
            timer.expires_after(reply.delay);
            co_await timer.async_wait(use_tuple);
        }
        if (reply.stall) {
            // Keep the connection open without answering until the service stops.
            timer.expires_at(asio::steady_timer::time_point::max());
            co_await timer.async_wait(use_tuple);
            co_return;
        }
        if (reply.drop) {
            beast::get_lowest_layer(stream).close();
            co_return;
        }
        http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                              req.version()};
        for (const auto& [k, v] : reply.headers) {
            res.insert(k, v);
        }
        res.body() = std::move(reply.body);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, written] = co_await http::async_write(stream, res, use_tuple);
        if (wec) {
            co_return;
        }
        if (!res.keep_alive()) {
            co_await close_stream(stream);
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
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (!ec) {
            socket.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(*impl.ioc, serve(impl, std::move(socket)), asio::detached);
        }
    }
}

}  // namespace

FakeService::Impl::Impl(FakeServiceOptions opts)
    : options(std::move(opts)), state(options.echo), ioc(std::make_unique<asio::io_context>(1)) {
    if (options.tls) {
        auto server_tls = make_server_tls(options.cert_names);
        ca_pem = std::move(server_tls.ca_pem);
        tls = std::move(server_tls.context);
    }
    acceptor = listen_on(*ioc, options.host, options.port);
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*ioc, accept_loop(*this), asio::detached);
    thread = std::thread([this] { ioc->run(); });
}

FakeService::Impl::~Impl() {
    ioc->stop();
    if (thread.joinable()) {
        thread.join();
    }
    sessions.clear();
    acceptor.reset();
    ioc.reset();  // destroys the pending coroutines and their sockets
}

template <typename Fn>
auto FakeService::Impl::run_on_io(Fn fn) -> decltype(fn()) {
    if (ioc->get_executor().running_in_this_thread()) {
        return fn();
    }
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(*ioc, [&task] { task(); });
    return result.get();
}

std::shared_ptr<DeviceSession> FakeService::Impl::newest_session() {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
        if (auto s = it->lock(); s && s->open()) {
            return s;
        }
    }
    return nullptr;
}

FakeService::FakeService(FakeServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeService::~FakeService() = default;

unsigned short FakeService::port() const { return impl_->port; }

std::string FakeService::url() const {
    return std::string(impl_->tls ? "https://" : "http://") + impl_->options.host + ":" +
           std::to_string(impl_->port);
}

std::string FakeService::ws_url() const {
    return std::string(impl_->tls ? "wss://" : "ws://") + impl_->options.host + ":" +
           std::to_string(impl_->port) + kDevicePath;
}

std::string FakeService::issuer_url() const { return url() + kIssuerPath; }

const std::string& FakeService::ca_pem() const { return impl_->ca_pem; }

void FakeService::on(std::string method, std::string path, Reply reply) {
    on(std::move(method), std::move(path), [reply](const Request&) { return reply; });
}

void FakeService::on(std::string method, std::string path, Handler handler) {
    impl_->state.add_route(std::move(method), std::move(path), false, std::move(handler));
}

void FakeService::on_prefix(std::string method, std::string prefix, Reply reply) {
    on_prefix(std::move(method), std::move(prefix), [reply](const Request&) { return reply; });
}

void FakeService::on_prefix(std::string method, std::string prefix, Handler handler) {
    impl_->state.add_route(std::move(method), std::move(prefix), true, std::move(handler));
}

void FakeService::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
    if (replies.empty()) {
        return;
    }
    auto shared = std::make_shared<std::pair<std::mutex, std::vector<Reply>>>();
    shared->second = std::move(replies);
    auto next = std::make_shared<std::size_t>(0);
    on(std::move(method), std::move(path), [shared, next](const Request&) {
        std::lock_guard lock(shared->first);
        const auto& list = shared->second;
        const Reply& r = list[std::min(*next, list.size() - 1)];
        ++*next;
        return r;
    });
}

void FakeService::clear_routes() { impl_->state.clear_routes(); }

std::vector<Request> FakeService::requests() const { return impl_->state.requests(); }

std::vector<Request> FakeService::requests(std::string_view method, std::string_view path) const {
    std::vector<Request> out;
    for (auto& r : impl_->state.requests()) {
        if ((method == "*" || r.method == method) && r.path == path) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::size_t FakeService::count(std::string_view method, std::string_view path) const {
    return requests(method, path).size();
}

bool FakeService::wait_for(const std::function<bool()>& cond, milliseconds timeout) const {
    return impl_->state.wait_for(cond, timeout);
}

std::optional<Request> FakeService::wait_request(std::string_view method, std::string_view path,
                                                 milliseconds timeout) const {
    std::optional<Request> found;
    wait_for(
        [&] {
            auto list = requests(method, path);
            if (!list.empty()) {
                found = list.front();
            }
            return found.has_value();
        },
        timeout);
    return found;
}

nlohmann::json FakeService::me() const { return impl_->state.me(); }
void FakeService::set_me(nlohmann::json body) { impl_->state.set_me(std::move(body)); }
nlohmann::json FakeService::meeting_settings() const { return impl_->state.meeting_settings(); }
void FakeService::set_meeting_settings(nlohmann::json body) {
    impl_->state.set_meeting_settings(std::move(body));
}
void FakeService::set_stt_session(std::optional<nlohmann::json> body) {
    impl_->state.set_stt_session(std::move(body));
}
std::vector<FakeMeeting> FakeService::meetings() const { return impl_->state.meetings(); }
std::vector<nlohmann::json> FakeService::registered_devices() const {
    return impl_->state.registered_devices();
}

void FakeService::set_device_script(DeviceScript script) {
    impl_->state.set_device_scripts({std::move(script)});
}
void FakeService::set_device_scripts(std::vector<DeviceScript> scripts) {
    impl_->state.set_device_scripts(std::move(scripts));
}
void FakeService::device_on(std::string type,
                            std::function<std::vector<std::string>(const nlohmann::json&)> answer) {
    impl_->state.device_on(std::move(type), std::move(answer));
}

bool FakeService::device_send(std::string text) {
    return impl_->run_on_io([&] {
        auto s = impl_->newest_session();
        if (s) {
            s->enqueue({DeviceAction::Kind::text, std::move(text)});
        }
        return s != nullptr;
    });
}

bool FakeService::device_send_binary(std::string data) {
    return impl_->run_on_io([&] {
        auto s = impl_->newest_session();
        if (s) {
            DeviceAction action{DeviceAction::Kind::text, std::move(data)};
            action.binary = true;
            s->enqueue(std::move(action));
        }
        return s != nullptr;
    });
}

bool FakeService::device_send_json(const nlohmann::json& message) {
    return device_send(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool FakeService::device_close(std::uint16_t code) {
    return impl_->run_on_io([&] {
        auto s = impl_->newest_session();
        if (s) {
            s->enqueue({DeviceAction::Kind::close, {}, code});
        }
        return s != nullptr;
    });
}

bool FakeService::device_drop() {
    return impl_->run_on_io([&] {
        auto s = impl_->newest_session();
        if (s) {
            s->enqueue({DeviceAction::Kind::drop});
        }
        return s != nullptr;
    });
}

bool FakeService::device_ping() {
    return impl_->run_on_io([&] {
        auto s = impl_->newest_session();
        if (s) {
            s->enqueue({DeviceAction::Kind::ping});
        }
        return s != nullptr;
    });
}

bool FakeService::device_pong() {
    return impl_->run_on_io([&] {
        auto s = impl_->newest_session();
        if (s) {
            s->enqueue({DeviceAction::Kind::pong});
        }
        return s != nullptr;
    });
}

bool FakeService::device_listen() {
    return impl_->run_on_io([&] {
        auto s = impl_->newest_session();
        if (s) {
            s->listen();
        }
        return s != nullptr;
    });
}

std::size_t FakeService::device_connections() const { return impl_->state.device_connections(); }
std::size_t FakeService::device_open_sessions() const {
    return impl_->state.device_open_sessions();
}
std::vector<std::optional<std::uint16_t>> FakeService::device_peer_close_codes() const {
    return impl_->state.device_peer_close_codes();
}
std::size_t FakeService::device_max_concurrent() const {
    return impl_->state.device_max_concurrent();
}
std::vector<std::string> FakeService::device_authorizations() const {
    return impl_->state.device_authorizations();
}
std::vector<DeviceMessage> FakeService::device_messages() const {
    return impl_->state.device_messages();
}

std::optional<nlohmann::json> FakeService::wait_message(
    const std::function<bool(const nlohmann::json&)>& pred, milliseconds timeout) {
    std::optional<nlohmann::json> found;
    impl_->state.wait_for(
        [&] {
            found = impl_->state.take_message(pred);
            return found.has_value();
        },
        timeout);
    return found;
}

bool FakeService::wait_device_sessions(std::size_t connections, milliseconds timeout) const {
    return wait_for([&] { return device_connections() >= connections; }, timeout);
}

void FakeService::accept_refresh_token(std::string token) {
    impl_->state.accept_refresh_token(std::move(token));
}
void FakeService::revoke_refresh_token(const std::string& token) {
    impl_->state.revoke_refresh_token(token);
}
bool FakeService::refresh_token_known(const std::string& token) const {
    return impl_->state.refresh_token_known(token);
}
void FakeService::set_token_lifetime(std::int64_t expires_in) {
    impl_->state.set_token_lifetime(expires_in);
}
void FakeService::set_rotate_refresh_tokens(bool rotate) {
    impl_->state.set_rotate_refresh_tokens(rotate);
}
std::vector<IssuedTokens> FakeService::issued_tokens() const {
    return impl_->state.issued_tokens();
}

}  // namespace brisko::fake
