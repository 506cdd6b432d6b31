// The loopback server the fake services of the tests share: a listening socket on a thread of
// its own, plain or TLS with a throw-away CA, HTTP/1.1 and WebSocket upgrades. A fake keeps only
// its routes and its state: it answers each request, or takes it as a WebSocket whose messages it
// answers with steps.
//
// No Asio or Beast here: they are compiled once, in loopback_server.cpp, and the fakes built on
// this header stay quick to compile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brisko::fake {

// One request as it came in.
struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // without the query
    std::string query;   // without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool upgrade = false;  // asks for a WebSocket

    // The first header of that name, compared without case; "" when absent.
    std::string header(std::string_view name) const;
};

// What to do with a request that is not taken as a WebSocket.
struct HttpAnswer {
    // What becomes of the connection once the answer is written.
    enum class Then {
        as_asked,   // kept for the next request if the client asked for keep-alive, else shut down
        shut_down,  // shut down in good order (TLS close_notify, then the socket)
        cut,        // the socket closed at once
    };

    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool stall = false;  // never answer; the connection stays open until the server stops
    bool drop = false;   // close the connection without an answer
    Then then = Then::as_asked;
    // Called on the server's thread once the answer is out (or could not be written) and the
    // connection has been dealt with as `then` says.
    std::function<void()> on_sent{};
};

// One step the server takes on a WebSocket, in the order they were queued.
struct WsStep {
    enum class Kind { text, close, drop, delay, ping, pong };
    Kind kind = Kind::text;
    std::string data{};
    bool binary = false;                  // text: send as a binary frame
    std::optional<std::uint16_t> code{};  // close: none sends a close frame without a code
    std::chrono::milliseconds delay{0};   // delay: how long the next step waits
};

// The server's side of one accepted WebSocket. Used on the server's thread only.
class WebSocket {
  public:
    virtual ~WebSocket() = default;
    virtual void send(WsStep step) = 0;
    // Stop reading until resume_reading(): the peer's frames (its close frame too) get no answer
    // while the connection stays open.
    virtual void pause_reading() = 0;
    virtual void resume_reading() = 0;
    virtual bool open() const = 0;
};

// What a fake does with one WebSocket. Called on the server's thread.
class WebSocketHandler {
  public:
    virtual ~WebSocketHandler() = default;
    // The upgrade was answered with 101.
    virtual void opened(WebSocket& /*socket*/) {}
    // A whole message from the peer.
    virtual void message(WebSocket& socket, bool binary, std::string data) = 0;
    // The peer's close frame arrived (its code, none without one).
    virtual void peer_close(std::optional<std::uint16_t> /*code*/) {}
    // The connection is gone; also when the upgrade failed before opened().
    virtual void closed() {}
};

// Take the request as a WebSocket, after `delay`.
struct Upgrade {
    std::shared_ptr<WebSocketHandler> handler;
    std::chrono::milliseconds delay{0};
};

// A fake's answer to one request. An Upgrade of a request that does not ask for one closes the
// connection.
using Exchange = std::variant<HttpAnswer, Upgrade>;
using Routes = std::function<Exchange(const HttpRequest&)>;

struct LoopbackServerOptions {
    bool tls = false;
    std::vector<std::string> cert_names{"127.0.0.1", "localhost"};
    std::string host = "127.0.0.1";
    unsigned short port = 0;  // 0: any free one
    // false: one request a connection, as on a service that only takes upgrades.
    bool keep_alive = true;
    // How long the request may take to arrive; none waits as long as the client likes.
    std::optional<std::chrono::seconds> request_timeout{};
    std::size_t body_limit = 64 * 1024 * 1024;
    std::size_t message_limit = 16 * 1024 * 1024;  // a WebSocket message
};

class LoopbackServer {
  public:
    // Listening when it returns; throws when the port or the certificates can't be had.
    LoopbackServer(LoopbackServerOptions options, Routes routes);
    // Stops the thread and closes every connection.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const;
    bool tls() const;
    const std::string& host() const;
    const std::string& ca_pem() const;  // the CA to trust; empty without TLS

    // Runs `fn` on the server's thread and waits for it (in place when already there).
    void run_on_io(const std::function<void()>& fn);
    // Runs `fn` on the newest open WebSocket, on the server's thread; false when there is none.
    bool with_newest_socket(const std::function<void(WebSocket&)>& fn);
    // Runs `fn` on every open WebSocket, oldest first, on the server's thread; how many.
    std::size_t with_each_socket(const std::function<void(WebSocket&)>& fn);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brisko::fake
