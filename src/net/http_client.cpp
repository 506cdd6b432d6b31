/*
 * Sends one HTTP request per call over a fresh connection and returns the response or an error
 * text. HttpClient::create builds the TLS context once, and send hands each request to
 * send_on_strand, which runs run_request on a new strand. run_request parses the URL, builds the
 * Beast request and connects over TCP, adding TLS for https. It then lets exchange write the
 * request and read the answer, all under a Watchdog that closes the socket when the timeout
 * passes.
 */
#include "net/http_client.h"

#include <strings.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>

#include "net/detail/connect.h"

namespace brisko::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Target;
using detail::tcp;
using detail::use_tuple;

namespace {

// The status line and header fields together may take 64 KiB; a longer header fails the read.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

using Result = std::expected<HttpResponse, std::string>;

// Names match case-insensitively and only at equal length, so "user-agent" matches but
// "User-Agent-X" does not.
bool has_header(const Headers& headers, std::string_view name) {
    return std::ranges::any_of(headers, [&](const auto& h) {
        return h.first.size() == name.size() &&
               strncasecmp(h.first.data(), name.data(), name.size()) == 0;
    });
}

http::request<http::string_body> build_request(const HttpRequest& req, const Target& target,
                                               const std::string& user_agent) {
    http::request<http::string_body> out;
    out.method_string(req.method);
    out.target(target.target);
    out.version(11);
    out.set(http::field::host, target.host_header);
    // The client's default User-Agent goes in only when the caller sent none of its own.
    if (!user_agent.empty() && !has_header(req.headers, "User-Agent")) {
        out.set(http::field::user_agent, user_agent);
    }
    for (const auto& [name, value] : req.headers) {
        // insert adds each caller header even when a field of that name is already set, so
        // repeated names are all sent.
        out.insert(name, value);
    }
    out.body() = req.body;
    const bool sends_body =
        !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    // prepare_payload sets the body length. A bodyless GET or DELETE goes out with no
    // Content-Length, while an empty POST sends 0.
    if (sends_body) {
        out.prepare_payload();
    }
    return out;
}

template <typename Stream>
asio::awaitable<Result> exchange(Stream& stream, const http::request<http::string_body>& request,
                                 std::size_t max_body, bool success_status_only) {
    auto [wec, written] = co_await http::async_write(stream, request, use_tuple);
    if (wec) {
        co_return std::unexpected("couldn't send the request: " + wec.message());
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body);
    parser.header_limit(kHeaderLimit);
    if (request.method() == http::verb::head) {
        // A HEAD answer announces a body that never comes, so the parser is told not to wait for
        // one.
        parser.skip(true);
    }
    auto [hec, head] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    // A body announced past the limit is refused as soon as the header is read, status known.
    const bool over_limit = hec == http::error::body_limit;
    if (hec && !over_limit) {
        co_return std::unexpected("couldn't read the answer: " + hec.message());
    }
    // A 2xx answer comes back with its headers only, even when its announced body is over the
    // limit. Answers with any other status are read in full.
    if (success_status_only && parser.get().result_int() / 100 == 2) {
        // The connection is not reused, so the unread body is simply left behind.
        HttpResponse response;
        response.status = parser.get().result_int();
        for (const auto& field : parser.get()) {
            response.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        co_return response;
    }
    // When the header already hit the limit, the body is not read, and the limit error is reported
    // below.
    boost::system::error_code rec = hec;
    if (!over_limit) {
        auto [ec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
        rec = ec;
    }
    if (rec == http::error::body_limit) {
        co_return std::unexpected("the answer's body is larger than " + std::to_string(max_body) +
                                  " bytes");
    }
    if (rec) {
        co_return std::unexpected("couldn't read the answer: " + rec.message());
    }
    auto message = parser.release();
    HttpResponse response;
    response.status = message.result_int();
    for (const auto& field : message) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(message.body());
    co_return response;
}

}  // namespace

// Held through a shared pointer to const, so each running request keeps it alive and none can
// change it.
struct HttpClient::Impl {
    HttpClientOptions options;
    std::shared_ptr<asio::ssl::context> tls;  // built once; shared by every request
};

namespace {

asio::awaitable<Result> run_request(std::shared_ptr<const HttpClient::Impl> impl, HttpRequest req) {
    auto target = detail::parse_target(req.url, false);
    if (!target) {
        co_return std::unexpected(target.error());
    }
    const auto request = build_request(req, *target, impl->options.user_agent);
    // A per-request max_body of 0 means the client's limit; otherwise the smaller one wins. A 1
    // MiB request under an 8 MiB client limit gets 1 MiB.
    const std::size_t body_limit =
        req.max_body != 0 ? std::min(req.max_body, impl->options.max_body) : impl->options.max_body;
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);

    if (!target->tls) {
        beast::tcp_stream stream(ex);
        // The resolver and stream are declared before the watchdog, so they outlive it and its
        // captured references stay valid while it can fire.
        detail::Watchdog watchdog(ex, req.timeout, [&] {
            resolver.cancel();
            stream.close();
        });
        // No co_await inside a conditional expression (g++ 12 rule, README).
        Result result = std::unexpected(std::string());
        if (auto connected = co_await detail::connect_tcp(stream, resolver, *target); !connected) {
            result = std::unexpected(connected.error());
        } else {
            result = co_await exchange(stream, request, body_limit, req.success_status_only);
        }
        // Once the deadline has fired, its message replaces whatever error the closed socket
        // caused.
        if (watchdog.fired()) {
            co_return std::unexpected(detail::timeout_text(req.timeout));
        }
        watchdog.disarm();
        co_return result;
    }

    beast::ssl_stream<beast::tcp_stream> stream(ex, *impl->tls);
    // Closing the lowest layer aborts whichever step is pending: resolve, connect, handshake or
    // exchange.
    detail::Watchdog watchdog(ex, req.timeout, [&] {
        resolver.cancel();
        beast::get_lowest_layer(stream).close();
    });
    Result result = std::unexpected(std::string());
    if (auto connected =
            co_await detail::connect_tcp(beast::get_lowest_layer(stream), resolver, *target);
        !connected) {
        result = std::unexpected(connected.error());
    } else if (auto secured = co_await detail::handshake_tls(stream, *target); !secured) {
        result = std::unexpected(secured.error());
    } else {
        result = co_await exchange(stream, request, body_limit, req.success_status_only);
    }
    if (watchdog.fired()) {
        co_return std::unexpected(detail::timeout_text(req.timeout));
    }
    watchdog.disarm();
    // The connection is not reused, so no TLS close_notify exchange: closing is enough.
    co_return result;
}

}  // namespace

// Returns the first field with that name, matched case-insensitively. The view points into this
// response's headers.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Fails only when the TLS context can't be built, for example when the extra CA can't be parsed.
std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
    auto tls = detail::make_client_context(options.tls);
    if (!tls) {
        return std::unexpected(tls.error());
    }
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->tls = std::move(*tls);
    return HttpClient(std::move(impl));
}

HttpClient::HttpClient() : HttpClient(*create({})) {}

HttpClient::HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

namespace {

asio::awaitable<Result> send_on_strand(std::shared_ptr<const HttpClient::Impl> impl,
                                       HttpRequest request) {
    try {
        // Each exchange runs on a strand of its own, so its deadline can close the socket
        // safely whatever executor the caller runs on.
        auto ex = co_await asio::this_coro::executor;
        co_return co_await asio::co_spawn(asio::make_strand(ex),
                                          run_request(std::move(impl), std::move(request)),
                                          asio::use_awaitable);
    } catch (const std::exception& e) {
        // Exceptions from the spawned request, rethrown through co_spawn, come back as an error
        // text.
        co_return std::unexpected(std::string("HTTP request failed: ") + e.what());
    }
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, std::string>> HttpClient::send(
    HttpRequest request) const {
    // impl_ is copied into the coroutine, so the request keeps its options and TLS context even if
    // the client is destroyed first.
    return send_on_strand(impl_, std::move(request));
}

std::string_view reason_phrase(unsigned status) {
    // Unknown codes map to an empty view: 404 gives "Not Found", while 799 gives nothing.
    const auto text = http::obsolete_reason(http::int_to_status(status));
    if (text == "<unknown-status>") {
        return {};
    }
    return text;
}

}  // namespace brisko::net
