#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>

#include "net/detail/connect.h"

namespace brisko::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::Target;
using detail::tcp;
using detail::use_tuple;

namespace {

using OpenResult = std::expected<std::unique_ptr<WsConnection>, WsOpenError>;

// The peer (or the path to it) ended the connection without the closing handshake.
bool ends_connection(const boost::system::error_code& ec) {
    // Only read and write failures consult this, to set peer_gone_; stream_truncated is a TLS
    // stream that ended without its close_notify.
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
           ec == asio::ssl::error::stream_truncated;
}

// Oversize codes become a size message, so with max_message 4194304 the text is "the message is
// larger than 4194304 bytes"; any other code keeps the library's message.
std::string failure_text(const boost::system::error_code& ec, std::size_t max_message) {
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
        return "the message is larger than " + std::to_string(max_message) + " bytes";
    }
    if (ec == asio::error::operation_aborted) {
        return "the connection was cancelled";
    }
    return "the connection failed: " + ec.message();
}

// A zero or negative limit turns the handshake limit off; 5000 ms becomes a 5 s limit. Idle
// timeouts and keep-alive pings stay off, so the stream itself never drops a quiet connection.
websocket::stream_base::timeout timeouts(std::chrono::milliseconds handshake) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout =
        handshake.count() > 0
            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake)
            : websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    return t;
}

// Next is the layer under the WebSocket stream, and the constructor's trailing arguments go to
// that stream unchanged: only the executor for plain TCP, or the executor and the TLS context for
// TLS. tls_ is declared before ws_, so the context is built first and destroyed after the stream.
template <typename Next>
class WsImpl final : public WsConnection {
  public:
    template <typename... Args>
    WsImpl(std::shared_ptr<asio::ssl::context> tls, std::size_t max_message, Args&&... args)
        : tls_(std::move(tls)), max_message_(max_message), ws_(std::forward<Args>(args)...) {}

    asio::awaitable<std::expected<WsMessage, std::string>> read() override {
        // Cleared first, so nothing left by an earlier failed read is placed ahead of the new
        // message.
        buffer_.clear();
        auto [ec, size] = co_await ws_.async_read(buffer_, use_tuple);
        // The closed code means the library has already answered the peer's close frame, so the
        // close comes back as a message rather than an error. A close without a code gives an
        // empty close_code.
        if (ec == websocket::error::closed) {
            const auto& reason = ws_.reason();
            WsMessage message;
            message.kind = WsMessage::Kind::close;
            if (reason.code != websocket::close_code::none) {
                message.close_code = static_cast<std::uint16_t>(reason.code);
            }
            message.data.assign(reason.reason.data(), reason.reason.size());
            co_return message;
        }
        if (ec) {
            // A read that fails for any other reason, such as oversize or a cancel, leaves the
            // flag as it was; once set, the flag stays set.
            peer_gone_ = peer_gone_ || ends_connection(ec);
            co_return std::unexpected(failure_text(ec, max_message_));
        }
        WsMessage message;
        // got_text describes the message that was just read.
        message.kind = ws_.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
        message.data = beast::buffers_to_string(buffer_.data());
        buffer_.clear();
        co_return message;
    }

    asio::awaitable<std::expected<void, std::string>> write_text(std::string text) override {
        // Not itself a coroutine: it hands back write's awaitable, and write takes the string by
        // value, so the bytes live in that coroutine's frame until the send finishes.
        return write(std::move(text), true);
    }

    asio::awaitable<std::expected<void, std::string>> write_binary(std::string data) override {
        return write(std::move(data), false);
    }

    asio::awaitable<std::expected<void, std::string>> close(
        std::optional<std::uint16_t> code, std::string reason,
        std::chrono::milliseconds answer_limit) override {
        return close_handshake(code, std::move(reason), answer_limit);
    }

    // Closes the TCP socket under any TLS and WebSocket layers, so pending reads and writes
    // complete with an error.
    void cancel() override { beast::get_lowest_layer(ws_).close(); }

    bool peer_gone() const override { return peer_gone_; }

  private:
    asio::awaitable<std::expected<void, std::string>> close_handshake(
        std::optional<std::uint16_t> code, std::string reason,
        std::chrono::milliseconds answer_limit) {
        // After a close the peer started and the stream answered, or after a dropped connection,
        // there is nothing left to close, and this counts as success.
        if (!ws_.is_open()) {
            co_return std::expected<void, std::string>{};
        }
        // The limit covers only this close: one the peer starts keeps the connection's own.
        ws_.set_option(timeouts(answer_limit));
        websocket::close_reason cr;
        // Without a code the reason is dropped too, and the close frame goes out empty.
        if (code) {
            cr.code = *code;
            // Close reasons are at most 123 bytes.
            const auto cut = std::string_view(reason).substr(0, 123);
            cr.reason.assign(cut.data(), cut.size());
        }
        auto [ec] = co_await ws_.async_close(cr, use_tuple);
        // closed means the closing handshake has already ended, so it counts as success; any other
        // failure drops the socket so nothing is left half open.
        if (ec && ec != websocket::error::closed) {
            beast::get_lowest_layer(ws_).close();
            co_return std::unexpected(failure_text(ec, max_message_));
        }
        co_return std::expected<void, std::string>{};
    }

  public:
    // Opening, by ws_connect.
    asio::awaitable<std::expected<void, WsOpenError>> open(const Target& target,
                                                           const WsOptions& options) {
        auto ex = co_await asio::this_coro::executor;
        tcp::resolver resolver(ex);
        auto& lowest = beast::get_lowest_layer(ws_);
        // When the watchdog fires it cancels the lookup and closes the socket, so whichever step
        // is pending fails. The check below then reports the timeout instead of that step's own
        // error.
        detail::Watchdog watchdog(ex, options.timeout, [&] {
            resolver.cancel();
            lowest.close();
        });
        auto step = co_await steps(resolver, target, options);
        if (watchdog.fired()) {
            co_return std::unexpected(WsOpenError{detail::timeout_text(options.timeout), true});
        }
        watchdog.disarm();
        if (!step) {
            lowest.close();
            co_return std::unexpected(WsOpenError{step.error(), false, refused_status_});
        }
        // Clears any expiry left on the tcp_stream by the opening steps, so later reads and writes
        // have no deadline of their own.
        lowest.expires_never();
        // From here on, the handshake limit applies to a closing handshake the peer starts.
        ws_.set_option(timeouts(options.close_timeout));
        if (options.on_control) {
            ws_.control_callback(
                [on_control = options.on_control](websocket::frame_type kind, beast::string_view) {
                    // Close frames are left out because they end the read that is pending, so only
                    // pings and pongs count as signs of life.
                    if (kind != websocket::frame_type::close) on_control();
                });
        }
        co_return std::expected<void, WsOpenError>{};
    }

  private:
    asio::awaitable<std::expected<void, std::string>> steps(tcp::resolver& resolver,
                                                            const Target& target,
                                                            const WsOptions& options) {
        if (auto connected =
                co_await detail::connect_tcp(beast::get_lowest_layer(ws_), resolver, target);
            !connected) {
            co_return connected;
        }
        if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
            if (auto secured = co_await detail::handshake_tls(ws_.next_layer(), target); !secured) {
                co_return secured;
            }
        }
        // No limit of the stream's own during the upgrade; the watchdog in open bounds it.
        ws_.set_option(timeouts({}));
        ws_.set_option(websocket::stream_base::decorator(
            [headers = options.headers](websocket::request_type& req) {
                for (const auto& [name, value] : headers) {
                    // set replaces any header of that name the library would send instead of
                    // adding a second one.
                    req.set(name, value);
                }
            }));
        // Set before the upgrade so that the limit covers the first message too.
        ws_.read_message_max(options.max_message);
        websocket::response_type response;
        auto [ec] =
            co_await ws_.async_handshake(response, target.host_header, target.target, use_tuple);
        if (ec == websocket::error::upgrade_declined) {
            // Kept for WsOpenError::refused_status; no other failure sets it.
            refused_status_ = response.result_int();
            co_return std::unexpected("the server refused the WebSocket upgrade (HTTP " +
                                      std::to_string(response.result_int()) + ")");
        }
        if (ec) {
            co_return std::unexpected("the WebSocket upgrade failed: " + ec.message());
        }
        co_return std::expected<void, std::string>{};
    }

    asio::awaitable<std::expected<void, std::string>> write(std::string data, bool text) {
        // Sets the frame type for this message only; the next write sets it again.
        ws_.text(text);
        auto [ec, size] = co_await ws_.async_write(asio::buffer(data), use_tuple);
        if (ec) {
            peer_gone_ = peer_gone_ || ends_connection(ec);
            co_return std::unexpected(failure_text(ec, max_message_));
        }
        co_return std::expected<void, std::string>{};
    }

    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
    std::size_t max_message_;
    websocket::stream<Next> ws_;
    beast::flat_buffer buffer_;
    bool peer_gone_ = false;
    std::optional<unsigned> refused_status_;  // of the upgrade, when the server refused it
};

// Moves the open connection up to WsConnection only after open succeeds; on failure the unique_ptr
// destroys it along with its socket.
template <typename Impl>
asio::awaitable<OpenResult> open_connection(std::unique_ptr<Impl> conn, const Target& target,
                                            const WsOptions& options) {
    auto opened = co_await conn->open(target, options);
    if (!opened) {
        co_return std::unexpected(opened.error());
    }
    co_return std::unique_ptr<WsConnection>(std::move(conn));
}

// An exception from any step becomes an opening error with timed_out false, so the caller only
// ever sees the expected result.
asio::awaitable<OpenResult> connect(std::string url, WsOptions options) {
    try {
        auto target = detail::parse_target(url, true);
        if (!target) {
            co_return std::unexpected(WsOpenError{target.error(), false});
        }
        auto ex = co_await asio::this_coro::executor;
        if (!target->tls) {
            using Plain = WsImpl<beast::tcp_stream>;
            co_return co_await open_connection(
                std::make_unique<Plain>(nullptr, options.max_message, ex), *target, options);
        }
        auto tls = detail::make_client_context(options.tls);
        if (!tls) {
            co_return std::unexpected(WsOpenError{tls.error(), false});
        }
        using Secure = WsImpl<beast::ssl_stream<beast::tcp_stream>>;
        // The context is passed twice: as the shared_ptr that the connection keeps alive, and as
        // the reference the ssl_stream is built on.
        auto conn = std::make_unique<Secure>(*tls, options.max_message, ex, **tls);
        co_return co_await open_connection(std::move(conn), *target, options);
    } catch (const std::exception& e) {
        co_return std::unexpected(WsOpenError{std::string("WebSocket failed: ") + e.what(), false});
    }
}

}  // namespace

asio::awaitable<OpenResult> ws_connect(std::string url, WsOptions options) {
    return connect(std::move(url), std::move(options));
}

}  // namespace brisko::net
