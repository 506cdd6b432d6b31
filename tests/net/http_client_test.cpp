/*
 * Runs HttpClient against a local FakeService that answers by route and logs every request, so
 * each test can check both the response and what the server saw. Each test starts its own service,
 * builds a client through client_with, and runs the coroutine send to completion with run_async.
 * The tests cover headers and bodies, form encoding and decoding, reason phrases, TLS peer
 * verification, timeouts, error messages, body size limits, status-only successes, and concurrent
 * requests on a thread pool.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "fake_service.h"
#include "net/form.h"
#include "run_async.h"

namespace {

using namespace std::chrono_literals;
using brisko::fake::FakeService;
using brisko::fake::FakeServiceOptions;
using brisko::fake::Reply;
using brisko::net::HttpClient;
using brisko::net::HttpRequest;
using brisko::net::HttpResponse;
using brisko::testing::run_async;
using Result = std::expected<HttpResponse, std::string>;

// ca_pem adds trust for the fake's TLS certificate on top of the system store. max_body is the
// client-wide response limit, which the failure tests lower to 1024.
HttpClient client_with(std::string ca_pem = {}, bool system_store = true,
                       std::size_t max_body = 16 * 1024 * 1024) {
    auto c = HttpClient::create({.user_agent = "BriskoDesktop/0.1.0",
                                 .tls = {.system_store = system_store, .extra_ca_pem = ca_pem},
                                 .max_body = max_body});
    EXPECT_TRUE(c.has_value()) << c.error();
    return *c;
}

// Blocks the test thread until the exchange succeeds or fails.
Result send(const HttpClient& client, HttpRequest req) {
    return run_async(client.send(std::move(req)));
}

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheAnswer) {
    FakeService svc;
    svc.on("POST", "/v1/echo", [](const brisko::fake::Request& r) {
        // Echoes the body and Content-Type it received, so the response shows what reached the
        // server.
        return Reply::json(201, {{"got", r.body}, {"type", r.header("Content-Type").value_or("")}});
    });
    auto client = client_with();
    auto res = send(
        client, {.method = "POST",
                 .url = svc.url() + "/v1/echo?x=1",
                 .headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}},
                 .body = R"({"a":1})"});
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 201u);
    // The lowercase lookup matches the server's Content-Type, so header() ignores case.
    EXPECT_EQ(res->header("content-type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(res->body),
              nlohmann::json({{"got", R"({"a":1})"}, {"type", "application/json"}}));

    auto logged = svc.requests("POST", "/v1/echo");
    ASSERT_EQ(logged.size(), 1u);
    // The logged target keeps the query string.
    EXPECT_EQ(logged[0].target, "/v1/echo?x=1");
    EXPECT_EQ(logged[0].header("User-Agent"), "BriskoDesktop/0.1.0");
    EXPECT_EQ(logged[0].header("Authorization"), "Bearer tok");
    // Host carries the port as well as the address.
    EXPECT_EQ(logged[0].header("Host"), "127.0.0.1:" + std::to_string(svc.port()));
}

TEST(HttpClient, PostsAnEmptyBodyWithContentLengthAndKeepsBinaryBodies) {
    FakeService svc;
    // The literal is split so the greedy \xff escape cannot swallow the R. The explicit length 7
    // keeps the embedded NUL that would otherwise end the string.
    std::string binary(
        "\0\x01\xff"
        "RIFF",
        7);
    svc.on("POST", "/bin", Reply{.status = 200, .body = binary});
    auto client = client_with();
    // No body is given, yet the server still receives Content-Length: 0.
    auto res = send(client, {.method = "POST", .url = svc.url() + "/bin"});
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->body, binary);
    EXPECT_EQ(svc.requests("POST", "/bin").at(0).header("Content-Length"), "0");
}

TEST(HttpClient, FormEncodingKeepsOrderAndEscapes) {
    struct Case {
        brisko::net::FormFields fields;
        std::string expected;
    };
    // Covers field order, space as '+', reserved characters escaped, unreserved characters kept,
    // UTF-8 as uppercase percent bytes, and empty fields giving an empty string.
    const std::vector<Case> cases = {
        {{{"grant_type", "refresh_token"}, {"client_id", "brisko-desktop"}},
         "grant_type=refresh_token&client_id=brisko-desktop"},
        {{{"scope", "openid email profile"}}, "scope=openid+email+profile"},
        {{{"redirect_uri", "brisko://auth/callback"}},
         "redirect_uri=brisko%3A%2F%2Fauth%2Fcallback"},
        {{{"k", "a+b&c=d%"}, {"unreserved", "-._~Az09"}}, "k=a%2Bb%26c%3Dd%25&unreserved=-._~Az09"},
        {{{"utf8", "é"}}, "utf8=%C3%A9"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brisko::net::form_encode(c.fields), c.expected);
    }
}

// A plus is a space but an escaped plus is not; a "%" without two hex digits stays.
TEST(HttpClient, FormDecodingTakesPlusAsSpace) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    // Lowercase hex such as %2b also decodes. In "%+41", the '%' has no two hex digits after it
    // and stays, the '+' becomes a space, and "41" is kept.
    const std::vector<Case> cases = {
        {"openid+email", "openid email"},
        {"a%2Bb", "a+b"},
        {"%2b+%20", "+  "},
        {"%+41", "% 41"},
        {"100%", "100%"},
        {"%C3%A9", "\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(brisko::net::form_decode(c.text), c.expected) << c.text;
}

TEST(HttpClient, ReasonPhrases) {
    EXPECT_EQ(brisko::net::reason_phrase(400), "Bad Request");
    EXPECT_EQ(brisko::net::reason_phrase(503), "Service Unavailable");
    // A code with no known phrase gives an empty string.
    EXPECT_EQ(brisko::net::reason_phrase(299), "");
}

struct TlsCase {
    const char* name;
    bool trust_test_ca;
    std::vector<std::string> cert_names;
    std::string host;   // in the URL
    std::string error;  // empty: the request succeeds
};

class HttpClientTls : public ::testing::TestWithParam<TlsCase> {};

// With trust_test_ca false, only the system store is used, so the fake's own CA is unknown.
TEST_P(HttpClientTls, VerifiesThePeer) {
    const auto& c = GetParam();
    FakeService svc({.tls = true, .cert_names = c.cert_names});
    auto client = client_with(c.trust_test_ca ? svc.ca_pem() : "");
    auto res =
        send(client, {.url = "https://" + c.host + ":" + std::to_string(svc.port()) + "/v1/me",
                      .headers = {{"Authorization", "Bearer t"}},
                      .timeout = 10s});
    if (c.error.empty()) {
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 200u);
    } else {
        ASSERT_FALSE(res);
        EXPECT_NE(res.error().find(c.error), std::string::npos) << res.error();
        // Every failure names both the TLS handshake and the specific verification reason.
        EXPECT_NE(res.error().find("TLS handshake"), std::string::npos) << res.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientTls,
    ::testing::Values(
        TlsCase{"own_ca_ip", true, {"127.0.0.1"}, "127.0.0.1", ""},
        TlsCase{"own_ca_dns", true, {"localhost"}, "localhost", ""},
        TlsCase{"unknown_ca", false, {"127.0.0.1"}, "127.0.0.1", "unable to get local issuer"},
        TlsCase{
            "wrong_ip", true, {"127.0.0.2", "wrong.example"}, "127.0.0.1", "IP address mismatch"},
        TlsCase{"wrong_name", true, {"wrong.example"}, "localhost", "hostname mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, TimeoutCoversTheWholeExchange) {
    struct Case {
        const char* name;
        bool tls;
        Reply reply;
    };
    // A stalled reply never answers, over plain TCP or TLS, and slow_answer waits 20 s. In each
    // case the 150 ms limit must end the request and report itself in the error.
    const std::vector<Case> cases = {
        {"stalled_plain", false, Reply::stalled()},
        {"stalled_tls", true, Reply::stalled()},
        {"slow_answer", false, Reply{.status = 200, .delay = 20s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService svc({.tls = c.tls});
        svc.on("GET", "/slow", c.reply);
        auto client = client_with(svc.ca_pem());
        const auto start = std::chrono::steady_clock::now();
        auto res = send(client, {.url = svc.url() + "/slow", .timeout = 150ms});
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error(), "timed out after 150 ms");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // hang guard only
    }
}

TEST(HttpClient, FailuresSayWhatFailed) {
    FakeService svc;
    svc.on("GET", "/drop", Reply::dropped());
    svc.on("GET", "/big", Reply{.status = 200, .body = std::string(4096, 'x')});
    // The service is destroyed when the lambda returns, so its port no longer has a listener and
    // connecting to it fails.
    const auto closed_port = [] {
        FakeService gone;
        return gone.port();
    }();
    struct Case {
        std::string url;
        std::string error;
    };
    const std::vector<Case> cases = {
        {svc.url() + "/drop", "couldn't read the answer"},
        {svc.url() + "/big", "larger than 1024 bytes"},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "couldn't connect to 127.0.0.1:"},
        {"ftp://127.0.0.1/", "unsupported URL scheme"},
        {"not a url", "not a valid URL"},
        // A host name that starts like an address is not that address.
        {"http://" + std::string("127.0.0.1.example.invalid:") + std::to_string(svc.port()) +
             "/big",
         "not a valid URL"},
        {"http://no-such-host.invalid/", "couldn't resolve no-such-host.invalid"},
    };
    // A client-wide limit of 1024 bytes makes the 4096-byte /big answer fail.
    auto client = client_with({}, true, 1024);
    for (const auto& c : cases) {
        auto res = send(client, {.url = c.url, .timeout = 10s});
        ASSERT_FALSE(res) << c.url;
        EXPECT_NE(res.error().find(c.error), std::string::npos) << c.url << ": " << res.error();
    }
    // A request may take less than the client's limit, never more.
    auto small = send(client, {.url = svc.url() + "/big", .timeout = 10s, .max_body = 100});
    ASSERT_FALSE(small);
    EXPECT_NE(small.error().find("larger than 100 bytes"), std::string::npos) << small.error();
    // A fresh client with the 16 MiB default accepts exactly 4096 bytes when the request allows
    // 4096, so a body equal to the limit passes.
    EXPECT_TRUE(send(client_with(), {.url = svc.url() + "/big", .timeout = 10s, .max_body = 4096}));
}

// A caller that needs only the status of a success reads none of its body, so no size limit
// applies to it; any other answer is read whole, within the limit.
TEST(HttpClient, ASuccessTakenOnItsStatusAloneLeavesItsBodyUnread) {
    FakeService svc;
    svc.on("POST", "/took", Reply{.status = 201, .body = std::string(4096, 'x')});
    svc.on("POST", "/refused", Reply{.status = 422, .body = R"({"detail":"not audio"})"});
    svc.on("POST", "/refused-big", Reply{.status = 409, .body = std::string(4096, 'x')});
    struct Case {
        std::string path;
        bool status_only;
        std::optional<unsigned> status;  // none: the exchange failed
        std::string body;
    };
    // /took with status only returns 201 and an empty body despite 4096 bytes sent. Read in full,
    // the same answer exceeds 1024 and fails. 422 is not a success, so its small body is read. The
    // 4096-byte 409 body exceeds the limit.
    const std::vector<Case> cases = {
        {"/took", true, 201, ""},
        {"/took", false, std::nullopt, ""},
        {"/refused", true, 422, R"({"detail":"not audio"})"},
        {"/refused-big", true, std::nullopt, ""},
    };
    auto client = client_with({}, true, 1024);
    for (const auto& c : cases) {
        HttpRequest req{.method = "POST", .url = svc.url() + c.path, .timeout = 10s};
        req.success_status_only = c.status_only;
        auto res = send(client, std::move(req));
        const std::string name = c.path + (c.status_only ? " (status only)" : "");
        ASSERT_EQ(res.has_value(), c.status.has_value()) << name;
        if (!res) {
            EXPECT_NE(res.error().find("larger than 1024 bytes"), std::string::npos) << name;
            continue;
        }
        EXPECT_EQ(res->status, *c.status) << name;
        EXPECT_EQ(res->body, c.body) << name;
    }
}

TEST(HttpClient, ManyRequestsAtOnceOnSeveralThreads) {
    FakeService svc({.tls = true});
    // r.path.substr(3) drops "/n/", so each answer is the number that was requested.
    svc.on_prefix("GET", "/n/", [](const brisko::fake::Request& r) {
        return Reply::text(200, r.path.substr(3));
    });
    auto client = client_with(svc.ca_pem());
    auto task = [&]() -> boost::asio::awaitable<int> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto ex = co_await boost::asio::this_coro::executor;
        auto one = [&](int i) -> boost::asio::awaitable<bool> {
            // A named request: no braced temporary in a co_await (g++ 12 rule, README).
            HttpRequest req{.url = svc.url() + "/n/" + std::to_string(i), .timeout = 20s};
            auto r = co_await client.send(std::move(req));
            // Counts as true only when the body echoes this request's own number.
            co_return r && r->body == std::to_string(i);
        };
        std::vector<boost::asio::awaitable<bool>> waits;
        int ok = 0;
        // Eight pairs raced in parallel; each pair runs on the pool's threads.
        for (int i = 0; i < 8; ++i) {
            // The && operator waits for both spawned requests and yields both results.
            auto [a, b] =
                co_await (boost::asio::co_spawn(ex, one(2 * i), boost::asio::use_awaitable) &&
                          boost::asio::co_spawn(ex, one(2 * i + 1), boost::asio::use_awaitable));
            ok += a + b;
        }
        co_return ok;
    };
    // Four threads run the io_context; 8 pairs give 16 requests, and all 16 must succeed.
    EXPECT_EQ(run_async(task(), 4), 16);
}

TEST(HttpClient, BadExtraCaIsRefusedAtCreation) {
    // A truncated PEM is refused when the client is created, not at the first request.
    auto c = HttpClient::create({.tls = {.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nxx\n"}});
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("extra CA"), std::string::npos);
}

}  // namespace
