// Pieces shared by the HTTP and WebSocket clients: URL targets, TLS contexts, connection set-up
// and the deadline watchdog. Private to src/net (includes Asio and Beast).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/tls.h"

namespace brisko::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Awaits an operation for its error code and result instead of an exception.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;

struct Target {
    bool tls = false;
    std::string host;  // for name lookup, SNI and the certificate check (no brackets)
    std::string port;
    std::string host_header;  // host[:port] as sent in Host
    std::string target;       // path and query, at least "/"
};

// Reads an http(s):// URL, or a ws(s):// URL when websocket is set.
std::expected<Target, std::string> parse_target(std::string_view url, bool websocket);

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_client_context(
    const TlsOptions& options);

// Resolves the host and connects the stream.
asio::awaitable<std::expected<void, std::string>> connect_tcp(beast::tcp_stream& stream,
                                                              tcp::resolver& resolver,
                                                              const Target& target);

// Sets SNI and the peer-name check, then runs the client handshake.
asio::awaitable<std::expected<void, std::string>> handshake_tls(
    beast::ssl_stream<beast::tcp_stream>& stream, const Target& target);

// Calls on_expire once when the deadline passes before disarm(). Runs on the given executor,
// which must serialise with the code that uses the guarded objects (the same strand).
class Watchdog {
  public:
    Watchdog(asio::any_io_executor ex, std::chrono::milliseconds timeout,
             std::function<void()> on_expire);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void disarm();
    bool fired() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

std::string timeout_text(std::chrono::milliseconds timeout);

}  // namespace brisko::net::detail
