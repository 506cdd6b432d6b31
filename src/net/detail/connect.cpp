/*
 * Turns an http(s) or ws(s) URL into a Target, builds the client TLS context, connects and secures
 * a stream, and bounds the work with a Watchdog. connect_tcp and handshake_tls read the host, port
 * and Host header that parse_target fills in, and handshake_tls needs a stream whose lowest layer
 * connect_tcp has already connected. Every failure comes back as a readable string in
 * std::expected rather than as an exception.
 */
#include "net/detail/connect.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

namespace brisko::net::detail {

namespace {

// Lower-cases byte by byte. The cast to unsigned char keeps bytes above 127 valid input to
// std::tolower, so "HTTPS" and "https" match the same scheme.
std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// True when the host parses as an IPv4 or IPv6 address. Such a host gets an IP check instead of
// SNI in handshake_tls.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

std::expected<Target, std::string> parse_target(std::string_view url, bool websocket) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return std::unexpected("not a valid URL: " + std::string(url));
    }
    const auto& u = *parsed;
    const std::string scheme = lower(u.scheme());
    Target t;
    // With websocket set, "wss" turns TLS on and "ws" stays plain; otherwise "https" and "http"
    // do. Any other scheme is refused, "https" for a WebSocket included.
    if (websocket ? scheme == "wss" : scheme == "https") {
        t.tls = true;
    } else if (websocket ? scheme != "ws" : scheme != "http") {
        return std::unexpected("unsupported URL scheme \"" + scheme + "\"");
    }
    if (!u.has_authority() || u.host_address().empty()) {
        return std::unexpected("no host in the URL");
    }
    // After an authority the path is empty or starts with "/". Boost.URL 1.81 reads a host
    // such as "127.0.0.1.example.com" as the address 127.0.0.1 followed by a path
    // ".example.com": that URL names another host, so it is refused rather than sent there.
    if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
        return std::unexpected("not a valid URL: " + std::string(url));
    }
    if (u.has_userinfo()) {
        return std::unexpected("user names in URLs are not supported");
    }
    t.host = u.host_address();
    const std::string default_port = t.tls ? "443" : "80";
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
    t.host_header = u.encoded_host_and_port();
    if (u.has_port() && u.port().empty()) {
        t.host_header.pop_back();  // "host:" with an empty port
    }
    t.target = u.encoded_path();
    if (t.target.empty()) {
        t.target = "/";
    }
    if (u.has_query()) {
        t.target += "?";
        t.target += u.encoded_query();
    }
    return t;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_client_context(
    const TlsOptions& options) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    if (options.system_store) {
        // A machine without a CA store still gets a client; its TLS peers then fail to verify.
        ctx->set_default_verify_paths(ec);
    }
    // The PEM CA is added beside the system store, or stands alone when system_store is off. One
    // that can't be parsed fails the whole context.
    if (!options.extra_ca_pem.empty()) {
        ctx->add_certificate_authority(
            asio::buffer(options.extra_ca_pem.data(), options.extra_ca_pem.size()), ec);
        if (ec) {
            return std::unexpected("the extra CA certificate can't be used: " + ec.message());
        }
    }
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

asio::awaitable<std::expected<void, std::string>> connect_tcp(beast::tcp_stream& stream,
                                                              tcp::resolver& resolver,
                                                              const Target& target) {
    // async_connect tries each resolved endpoint in turn, and the first step that fails gives the
    // error.
    auto [rec, results] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
    if (rec) {
        co_return std::unexpected("couldn't resolve " + target.host + ": " + rec.message());
    }
    auto [cec, endpoint] = co_await stream.async_connect(results, use_tuple);
    if (cec) {
        co_return std::unexpected("couldn't connect to " + target.host_header + ": " +
                                  cec.message());
    }
    stream.socket().set_option(tcp::no_delay(true), cec);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> handshake_tls(
    beast::ssl_stream<beast::tcp_stream>& stream, const Target& target) {
    SSL* ssl = stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must fill a whole label: a certificate for "*.example.com" matches, but one for
    // "w*.example.com" does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = 0;
    // An address gets no SNI name, since SNI may only carry host names; its certificate is checked
    // against the IP instead.
    if (is_ip_literal(target.host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
        ok = SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 &&
             X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0) == 1;
    }
    if (ok != 1) {
        co_return std::unexpected("can't check the TLS peer name " + target.host);
    }
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (ec) {
        std::string text = "TLS handshake with " + target.host + " failed: " + ec.message();
        // When certificate verification caused the failure, its reason is added in parentheses.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            text += " (";
            text += X509_verify_cert_error_string(verify);
            text += ")";
        }
        co_return std::unexpected(std::move(text));
    }
    co_return std::expected<void, std::string>{};
}

// Shared with the pending wait handler, so the handler can still run safely after the Watchdog
// itself is gone.
struct Watchdog::State {
    explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::function<void()> on_expire;
    bool fired = false;
};

Watchdog::Watchdog(asio::any_io_executor ex, std::chrono::milliseconds timeout,
                   std::function<void()> on_expire)
    : state_(std::make_shared<State>(std::move(ex))) {
    // A zero or negative timeout arms nothing and drops on_expire. The guarded work then has no
    // deadline, and fired() stays false.
    if (timeout.count() <= 0) {
        return;
    }
    state_->on_expire = std::move(on_expire);
    state_->timer.expires_after(timeout);
    state_->timer.async_wait([s = state_](boost::system::error_code ec) {
        if (ec || !s->on_expire) {
            return;
        }
        // fired is set before the callback runs, and exchange empties on_expire first. The
        // callback therefore runs at most once, and a cancelled or disarmed wait never reaches it.
        s->fired = true;
        auto fn = std::exchange(s->on_expire, nullptr);
        fn();
    });
}

// Disarming here keeps the callback from running after the objects it captured by reference are
// gone.
Watchdog::~Watchdog() { disarm(); }

void Watchdog::disarm() {
    state_->on_expire = nullptr;
    state_->timer.cancel();
}

bool Watchdog::fired() const { return state_->fired; }

// For 1500 ms the text is "timed out after 1500 ms".
std::string timeout_text(std::chrono::milliseconds timeout) {
    return "timed out after " + std::to_string(timeout.count()) + " ms";
}

}  // namespace brisko::net::detail
