// HTTP/1.1 client over plain TCP or TLS for the app's calls to the service and the sign-in
// issuer. One client serves the whole run; each request opens its own connection.
//
// Inside coroutines build the request as a named variable first, never as a braced temporary
// in the co_await (g++ 12 rule, README):
//   HttpRequest req{.url = u}; co_await client.send(std::move(req));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/tls.h"

namespace brisko::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url{};  // http:// or https://
    Headers headers{};
    std::string body{};
    // Limit for the whole exchange: name lookup, connection, TLS, request and the whole answer.
    // Zero means none.
    std::chrono::milliseconds timeout{0};
    // A smaller limit than the client's for the answer's body, in bytes, for calls whose answers
    // are known to be small; zero: the client's limit.
    std::size_t max_body = 0;
    // Only the status of a 2xx answer is wanted: its body is not read, so no size limit applies
    // to it. Any other answer is read whole as usual.
    bool success_status_only = false;
};

struct HttpResponse {
    unsigned status = 0;
    Headers headers;
    std::string body;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpClientOptions {
    std::string user_agent{};  // sent unless the request sets its own; empty: none
    TlsOptions tls{};
    std::size_t max_body = 16 * 1024 * 1024;
};

class HttpClient {
  public:
    // Builds a client; fails only when the TLS settings cannot be used (a bad extra CA PEM).
    static std::expected<HttpClient, std::string> create(HttpClientOptions options);
    // A client with the default settings (no user agent, system CA store).
    HttpClient();

    // Sends one request and reads the whole answer. Runs on the caller's executor; any number of
    // requests may run at once from any threads. An error is a text saying what failed.
    boost::asio::awaitable<std::expected<HttpResponse, std::string>> send(
        HttpRequest request) const;

    struct Impl;

  private:
    explicit HttpClient(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

// The standard reason phrase of a status ("Bad Request" for 400); empty for an unknown code.
std::string_view reason_phrase(unsigned status);

}  // namespace brisko::net
