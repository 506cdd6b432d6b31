// The fake speech-to-text service's network side: one io_context thread, optional TLS, one
// upgrade request per connection. The test thread reaches connections only by posting to it.
#include "fake_stt.h"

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
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "listener.h"
#include "test_pki.h"

namespace brisko::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class Session {
  public:
    virtual ~Session() = default;
    virtual void enqueue(std::vector<SttStep> steps) = 0;
    virtual bool open() const = 0;
};

SttEvent::Kind classify(bool binary, const std::string& data) {
    if (binary) {
        return SttEvent::Kind::audio;
    }
    if (data.empty()) {
        return SttEvent::Kind::end;
    }
    if (data == R"({"type":"finalize"})") {
        return SttEvent::Kind::finalize;
    }
    if (data == R"({"type":"keepalive"})") {
        return SttEvent::Kind::keepalive;
    }
    return SttEvent::Kind::other_text;
}

}  // namespace

struct FakeStt::Impl {
    explicit Impl(FakeSttOptions opts);
    ~Impl();

    // Log access; every change wakes wait_for.
    template <typename Fn>
    auto change(Fn fn) {
        std::lock_guard lock(mutex);
        ++generation;
        changed.notify_all();
        return fn();
    }
    std::shared_ptr<Session> newest_session();
    bool post_steps(std::vector<SttStep> steps);

    FakeSttOptions options;
    std::string ca_pem;
    unsigned short port = 0;
    std::unique_ptr<asio::io_context> ioc;
    std::unique_ptr<asio::ssl::context> tls;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::vector<std::weak_ptr<Session>> sessions;  // io thread only
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::uint64_t generation = 0;
    std::vector<SttConnection> log;
    std::vector<SttScript> scripts{SttScript{}};
};

namespace {

using Impl = FakeStt::Impl;

template <typename Stream>
class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl<Stream>> {
  public:
    SessionImpl(Impl& impl, Stream stream, std::size_t index, SttScript script)
        : impl_(impl),
          ws_(std::move(stream)),
          signal_(ws_.get_executor()),
          index_(index),
          script_(std::move(script)) {}

    void enqueue(std::vector<SttStep> steps) override {
        for (auto& s : steps) {
            outbox_.push_back(std::move(s));
        }
        signal_.cancel();
    }

    bool open() const override { return !done_; }

    asio::awaitable<void> run(http::request<http::string_body> upgrade) {
        auto self = this->shared_from_this();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(64 * 1024 * 1024);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) {
                impl_.change([&] { impl_.log[index_].peer_closed = true; });
            }
        });
        beast::get_lowest_layer(ws_).expires_never();
        auto [ec] = co_await ws_.async_accept(upgrade, use_tuple);
        if (ec) {
            finish();
            co_return;
        }
        impl_.change([&] { impl_.log[index_].accepted = true; });
        impl_.sessions.push_back(self);
        asio::co_spawn(ws_.get_executor(), writer(self), asio::detached);
        bool config_seen = false;
        std::size_t frames = 0;
        beast::flat_buffer buffer;
        while (true) {
            auto [rec, size] = co_await ws_.async_read(buffer, use_tuple);
            if (rec) {
                break;
            }
            const bool binary = !ws_.got_text();
            std::string data = beast::buffers_to_string(buffer.data());
            buffer.clear();
            if (!config_seen && !binary) {
                config_seen = true;
                impl_.change([&] {
                    auto& c = impl_.log[index_];
                    c.config = json::parse(data, nullptr, false);
                    if (c.config.is_discarded()) {
                        c.config = nullptr;
                    }
                    c.config_text = std::move(data);
                });
                enqueue(script_.after_config);
                continue;
            }
            const auto kind = classify(binary, data);
            impl_.change([&] {
                auto& c = impl_.log[index_];
                if (kind == SttEvent::Kind::audio) {
                    ++c.audio_frames;
                    c.audio_bytes += data.size();
                }
                c.events.push_back({kind, std::move(data)});
            });
            if (kind == SttEvent::Kind::audio) {
                ++frames;
                if (auto it = script_.after_frame.find(frames); it != script_.after_frame.end()) {
                    enqueue(it->second);
                }
            } else if (kind == SttEvent::Kind::finalize) {
                enqueue(script_.after_finalize);
            } else if (kind == SttEvent::Kind::end) {
                enqueue(script_.after_end);
            }
        }
        finish();
    }

  private:
    void finish() {
        done_ = true;
        signal_.cancel();
        impl_.change([&] { impl_.log[index_].ended = true; });
    }

    // self keeps the session alive while the writer runs.
    asio::awaitable<void> writer(std::shared_ptr<SessionImpl> /*self*/) {
        while (!done_) {
            if (outbox_.empty()) {
                signal_.expires_at(asio::steady_timer::time_point::max());
                co_await signal_.async_wait(use_tuple);
                continue;
            }
            SttStep step = std::move(outbox_.front());
            outbox_.pop_front();
            switch (step.kind) {
                case SttStep::Kind::text: {
                    ws_.text(true);
                    auto [ec, n] = co_await ws_.async_write(asio::buffer(step.text), use_tuple);
                    if (ec) {
                        co_return;
                    }
                    break;
                }
                case SttStep::Kind::close: {
                    websocket::close_reason reason;
                    if (step.code) {
                        reason.code = *step.code;
                    }
                    co_await ws_.async_close(reason, use_tuple);
                    co_return;
                }
                case SttStep::Kind::drop:
                    beast::get_lowest_layer(ws_).close();
                    co_return;
            }
        }
    }

    Impl& impl_;
    websocket::stream<Stream> ws_;
    asio::steady_timer signal_;
    std::deque<SttStep> outbox_;
    bool done_ = false;
    std::size_t index_;
    SttScript script_;
};

template <typename Stream>
asio::awaitable<void> serve_upgrade(Impl& impl, Stream stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) {
        co_return;
    }
    beast::get_lowest_layer(stream).expires_never();
    auto req = parser.release();
    const auto auth = req[http::field::authorization];
    auto [index, script] = impl.change([&] {
        SttConnection c;
        c.number = impl.log.size() + 1;
        c.target = std::string(req.target());
        c.authorization = std::string(auth);
        impl.log.push_back(std::move(c));
        const auto i = impl.log.size() - 1;
        return std::pair{i, impl.scripts[std::min(i, impl.scripts.size() - 1)]};
    });
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (script.stall_handshake) {
        // Hold the connection open without an answer until the service stops.
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(use_tuple);
        co_return;
    }
    if (!websocket::is_upgrade(req) || auth != "Bearer " + script.api_key) {
        http::response<http::string_body> res{http::status::unauthorized, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"error_code":401,"error_message":"invalid api key"})";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, use_tuple);
        beast::get_lowest_layer(stream).close();
        impl.change([&] { impl.log[index].ended = true; });
        co_return;
    }
    auto session =
        std::make_shared<SessionImpl<Stream>>(impl, std::move(stream), index, std::move(script));
    co_await session->run(std::move(req));
}

asio::awaitable<void> serve(Impl& impl, tcp::socket socket) {
    if (!impl.tls) {
        co_await serve_upgrade(impl, beast::tcp_stream(std::move(socket)));
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *impl.tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) {
        co_return;
    }
    co_await serve_upgrade(impl, std::move(stream));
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

void put_token(json& list, const SttToken& t) {
    json token = {{"text", t.text}, {"is_final", t.is_final}};
    if (t.start_ms) {
        token["start_ms"] = *t.start_ms;
    }
    if (t.end_ms) {
        token["end_ms"] = *t.end_ms;
    }
    if (t.speaker) {
        token["speaker"] = *t.speaker;
    }
    if (t.language) {
        token["language"] = *t.language;
    }
    list.push_back(std::move(token));
}

}  // namespace

FakeStt::Impl::Impl(FakeSttOptions opts)
    : options(std::move(opts)), ioc(std::make_unique<asio::io_context>(1)) {
    if (options.tls) {
        auto server_tls = make_server_tls({"127.0.0.1", "localhost"});
        ca_pem = std::move(server_tls.ca_pem);
        tls = std::move(server_tls.context);
    }
    acceptor = listen_on(*ioc, options.host, options.port);
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*ioc, accept_loop(*this), asio::detached);
    thread = std::thread([this] { ioc->run(); });
}

FakeStt::Impl::~Impl() {
    ioc->stop();
    if (thread.joinable()) {
        thread.join();
    }
    sessions.clear();
    acceptor.reset();
    ioc.reset();  // destroys the pending coroutines and their sockets
}

std::shared_ptr<Session> FakeStt::Impl::newest_session() {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
        if (auto s = it->lock(); s && s->open()) {
            return s;
        }
    }
    return nullptr;
}

bool FakeStt::Impl::post_steps(std::vector<SttStep> steps) {
    std::packaged_task<bool()> task([&] {
        auto s = newest_session();
        if (s) {
            s->enqueue(std::move(steps));
        }
        return s != nullptr;
    });
    auto result = task.get_future();
    asio::post(*ioc, [&task] { task(); });
    return result.get();
}

FakeStt::FakeStt(FakeSttOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeStt::~FakeStt() = default;

unsigned short FakeStt::port() const { return impl_->port; }

std::string FakeStt::url() const {
    return std::string(impl_->tls ? "wss://" : "ws://") + impl_->options.host + ":" +
           std::to_string(impl_->port) + kPath;
}

const std::string& FakeStt::ca_pem() const { return impl_->ca_pem; }

void FakeStt::set_script(SttScript script) { set_scripts({std::move(script)}); }

void FakeStt::set_scripts(std::vector<SttScript> scripts) {
    if (scripts.empty()) {
        scripts.emplace_back();
    }
    impl_->change([&] { impl_->scripts = std::move(scripts); });
}

bool FakeStt::send(std::string text) { return impl_->post_steps({SttStep::send(std::move(text))}); }
bool FakeStt::close(std::optional<std::uint16_t> code) {
    return impl_->post_steps({SttStep::close(code)});
}
bool FakeStt::drop() { return impl_->post_steps({SttStep::drop()}); }

std::vector<SttConnection> FakeStt::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

bool FakeStt::wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::uint64_t seen;
        {
            std::lock_guard lock(impl_->mutex);
            seen = impl_->generation;
        }
        if (cond()) {
            return true;
        }
        std::unique_lock lock(impl_->mutex);
        if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->generation != seen; })) {
            lock.unlock();
            return cond();
        }
    }
}

std::string FakeStt::tokens(const std::vector<SttToken>& list, bool finished) {
    json message = {{"tokens", json::array()}};
    for (const auto& t : list) {
        put_token(message["tokens"], t);
    }
    if (finished) {
        message["finished"] = true;
    }
    return message.dump();
}

std::string FakeStt::error(std::int64_t code, std::string message) {
    return json{
        {"error_code", code}, {"error_message", std::move(message)}, {"tokens", json::array()}}
        .dump();
}

}  // namespace brisko::fake
