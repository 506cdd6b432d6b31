// WebSocket client (ws:// and wss://) for the device session and the speech-to-text stream.
//
// Threading rule: a connection and every coroutine that uses it run on one strand (or on a
// single-threaded io_context): ws_connect binds the connection to the executor of the coroutine
// that calls it. On that strand one reader (read) and one writer (write_text, write_binary, then
// close) may be pending at the same time; close may also be started while a read is pending,
// which then ends with the peer's close.
//
// Inside coroutines build the options as a named variable first, never as a braced temporary
// in the co_await (g++ 12 rule, README):
//   WsOptions o{.timeout = t}; co_await ws_connect(url, std::move(o));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/tls.h"

namespace brisko::net {

struct WsOptions {
    std::vector<std::pair<std::string, std::string>> headers{};  // extra upgrade-request headers
    TlsOptions tls{};
    // Limit for the whole opening: name lookup, connection, TLS and upgrade. Zero means none.
    std::chrono::milliseconds timeout{0};
    // Limit for a closing handshake the peer starts; past it the connection is dropped.
    std::chrono::milliseconds close_timeout{5000};
    // A larger incoming message ends the connection with an error.
    std::size_t max_message = 4 * 1024 * 1024;
    // Called for each ping or pong frame that arrives during a read (pings are answered on their
    // own), on the connection's strand: a peer that only sends these is still there.
    std::function<void()> on_control{};
};

struct WsOpenError {
    std::string text{};
    bool timed_out = false;  // the opening passed WsOptions::timeout
    // The HTTP status with which the server refused the upgrade; none when it never answered.
    std::optional<unsigned> refused_status{};
};

struct WsMessage {
    enum class Kind { text, binary, close };
    Kind kind = Kind::text;
    std::string data;                         // the payload; for a close, its reason
    std::optional<std::uint16_t> close_code;  // for a close: its code, none when it had none
};

class WsConnection {
  public:
    virtual ~WsConnection() = default;

    // The next message, or the peer's close (answered, so the connection is then closed), or an
    // error: a lost connection, an oversized message, a cancelled read.
    virtual boost::asio::awaitable<std::expected<WsMessage, std::string>> read() = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> write_text(
        std::string text) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> write_binary(
        std::string data) = 0;
    // Sends a close frame (without a code when none is given) and waits for the peer's close for
    // at most `answer_limit`; past it the connection is dropped.
    virtual boost::asio::awaitable<std::expected<void, std::string>> close(
        std::optional<std::uint16_t> code = std::nullopt, std::string reason = {},
        std::chrono::milliseconds answer_limit = std::chrono::milliseconds{5000}) = 0;
    // Drops the connection at once: pending reads and writes end with an error.
    virtual void cancel() = 0;
    // Whether a read or write failed because the peer ended the connection without a close
    // frame (end of stream, reset, TLS cut short), rather than a fault of the messages or a
    // cancel of our own.
    virtual bool peer_gone() const { return false; }
};

boost::asio::awaitable<std::expected<std::unique_ptr<WsConnection>, WsOpenError>> ws_connect(
    std::string url, WsOptions options = {});

}  // namespace brisko::net
