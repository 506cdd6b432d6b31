// The fake service's script API, driven through the app's own clients.
#include "fake_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "net/form.h"
#include "net/http_client.h"
#include "net/websocket.h"
#include "run_async.h"

namespace {

using namespace std::chrono_literals;
using brisko::fake::DeviceScript;
using brisko::fake::FakeService;
using brisko::fake::Reply;
using brisko::fake::type_is;
using brisko::net::HttpClient;
using brisko::net::HttpResponse;
using brisko::testing::run_async;
namespace asio = boost::asio;
using nlohmann::json;

// Named options: no braced temporary in a co_await (g++ 12 rule, README).
brisko::net::WsOptions within_ten_seconds() { return {.timeout = 10s}; }

// Sends one request through the app's HttpClient with a 10 s timeout, waiting for it with
// run_async. A transport failure fails the test and returns a default HttpResponse.
HttpResponse call(const std::string& method, const std::string& url, std::string body = {},
                  brisko::net::Headers headers = {}) {
    HttpClient client;
    auto r = run_async(client.send({.method = method,
                                    .url = url,
                                    .headers = std::move(headers),
                                    .body = std::move(body),
                                    .timeout = 10s}));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : HttpResponse{};
}

// Posts the fields as an application/x-www-form-urlencoded body.
HttpResponse post_form(const std::string& url, const brisko::net::FormFields& fields) {
    return call("POST", url, brisko::net::form_encode(fields),
                {{"Content-Type", "application/x-www-form-urlencoded"}});
}

// Computes the PKCE S256 challenge: SHA-256 of the verifier in base64url, with no padding.
std::string s256(const std::string& verifier) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(verifier.data(), verifier.size(), d, &n, EVP_sha256(), nullptr);
    // 32 digest bytes encode to 44 characters, plus the NUL EVP_EncodeBlock writes, so 48 bytes is
    // room enough. The string is resized to the 44 returned.
    std::string b64(48, '\0');
    b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), d, 32));
    while (b64.back() == '=') b64.pop_back();
    // Strips the single '=' to leave 43 characters, then swaps '+' for '-' and '/' for '_'.
    for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return b64;
}

// Routes added by the test override the built-in answers. A sequence gives its answers in turn,
// then keeps repeating its last one. A route added later takes precedence over an earlier one.
// clear_routes restores the built-in answers.
TEST(FakeService, SequencesRepeatTheirLastAnswerAndLaterRoutesWin) {
    FakeService svc;
    const std::string me = svc.url() + "/v1/me";
    const brisko::net::Headers bearer = {{"Authorization", "Bearer t"}};
    EXPECT_EQ(call("GET", me, {}, bearer).status, 200u);
    EXPECT_EQ(call("GET", me).status, 401u);  // the healthy service wants a bearer token
    svc.on_sequence("GET", "/v1/me", {Reply::json(503, {}), Reply::json(200, {{"n", 2}})});
    EXPECT_EQ(call("GET", me, {}, bearer).status, 503u);
    EXPECT_EQ(call("GET", me, {}, bearer).body, R"({"n":2})");
    EXPECT_EQ(call("GET", me, {}, bearer).body, R"({"n":2})");
    svc.on_prefix("*", "/v1/", Reply::json(418, {}));
    EXPECT_EQ(call("GET", me, {}, bearer).status, 418u);
    svc.clear_routes();
    EXPECT_EQ(json::parse(call("GET", me, {}, bearer).body)["organisation"]["id"],
              FakeService::kOrgId);
    // Every call counts, refused and routed ones included: the seven GETs above.
    EXPECT_EQ(svc.count("GET", "/v1/me"), 7u);
}

// The built-in meeting routes answer with the statuses the app expects, and stt-session is 409
// until set_stt_session is called.
TEST(FakeService, HealthyMeetingsRoutes) {
    FakeService svc;
    const brisko::net::Headers bearer = {{"Authorization", "Bearer t"}};
    const std::string org = svc.url() + "/v1/orgs/" + FakeService::kOrgId;
    auto dev = call("POST", org + "/devices", R"({"kind":"desktop","name":"box"})", bearer);
    EXPECT_EQ(dev.status, 201u);
    // 36 characters is the length of a hyphenated UUID.
    EXPECT_EQ(json::parse(dev.body)["id"].get<std::string>().size(), 36u);
    auto put = call("PUT", org + "/settings/meetings", R"({"person":{"language":"de"}})", bearer);
    EXPECT_EQ(json::parse(put.body)["person"]["language"], "de");
    // The PUT changed only person.language, and the org provider keeps its default.
    EXPECT_EQ(
        json::parse(call("GET", org + "/settings/meetings", {}, bearer).body)["org"]["provider"],
        "openrouter");
    auto meeting = json::parse(call("POST", org + "/meetings", R"({"app":null})", bearer).body);
    const std::string m = org + "/meetings/" + meeting["id"].get<std::string>();
    EXPECT_EQ(call("POST", m + "/stt-session", R"({"stream":"me"})", bearer).status, 409u);
    svc.set_stt_session(json{
        {"provider", "soniox"}, {"ws_url", "ws://127.0.0.1:1/"}, {"api_key", "k"}, {"model", "m"}});
    EXPECT_EQ(call("POST", m + "/stt-session", R"({"stream":"me"})", bearer).status, 200u);
    EXPECT_EQ(call("POST", m + "/segments", "{}", bearer).status, 201u);
    EXPECT_EQ(call("POST", m + "/chunks?stream=me&seq=0&start_ms=0", "RIFF", bearer).status, 201u);
    EXPECT_EQ(call("POST", m + "/end", {}, bearer).status, 200u);
    EXPECT_EQ(call("DELETE", m, {}, bearer).status, 204u);
    EXPECT_EQ(
        call("GET", svc.url() + "/app/").body.find("Agent Home (development)") != std::string::npos,
        true);
}

// A repeated create with the same Idempotency-Key returns the first meeting's id. A single meeting
// is stored, although both creates are counted.
TEST(FakeService, MeetingsKeepWhatWasSentAndOneMeetingPerIdempotencyKey) {
    FakeService svc;
    const brisko::net::Headers bearer = {{"Authorization", "Bearer t"}};
    brisko::net::Headers keyed = bearer;
    keyed.emplace_back("Idempotency-Key", "0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11");
    const std::string org = svc.url() + "/v1/orgs/" + FakeService::kOrgId;
    const std::string create = R"({"app":"zoom","language":null,"platform":"zoom"})";
    const auto first = json::parse(call("POST", org + "/meetings", create, keyed).body)["id"];
    EXPECT_EQ(json::parse(call("POST", org + "/meetings", create, keyed).body)["id"], first);
    const std::string m = org + "/meetings/" + first.get<std::string>();
    EXPECT_EQ(call("POST", m + "/segments", R"({"seq":0,"stream":"me"})", bearer).status, 201u);
    // The chunk query string is stored as sent. Its 8-byte body is recorded as chunk size 8.
    EXPECT_EQ(call("POST", m + "/chunks?stream=them&seq=1&start_ms=950", "RIFFxxxx", bearer).status,
              201u);
    EXPECT_EQ(call("POST", m + "/end", {}, bearer).status, 200u);
    // An ended meeting takes no more speech; a deleted one is gone.
    EXPECT_EQ(call("POST", m + "/segments", R"({"seq":1})", bearer).status, 409u);
    EXPECT_EQ(call("DELETE", m, {}, bearer).status, 204u);
    // After the delete the meeting answers 404.
    EXPECT_EQ(call("POST", m + "/end", {}, bearer).status, 404u);

    const auto meetings = svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_EQ(meetings[0].created, json::parse(create));
    EXPECT_EQ(meetings[0].idempotency_key, "0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11");
    ASSERT_EQ(meetings[0].segments.size(), 1u);
    EXPECT_EQ(meetings[0].segments[0]["stream"], "me");
    EXPECT_EQ(meetings[0].chunk_queries,
              std::vector<std::string>{"stream=them&seq=1&start_ms=950"});
    EXPECT_EQ(meetings[0].chunk_sizes, std::vector<std::size_t>{8});
    EXPECT_TRUE(meetings[0].ended);
    EXPECT_TRUE(meetings[0].deleted);
    EXPECT_EQ(svc.count("POST", "/v1/orgs/" + std::string(FakeService::kOrgId) + "/meetings"), 2u);
}

// The authorize step redirects with a code and the state, percent-encoded. A wrong verifier spends
// the code, and refresh tokens rotate. Logout forgets a refresh token.
TEST(FakeService, IssuerRunsThePkceCodeFlowAndRefreshes) {
    FakeService svc;
    const std::string verifier(64, 'v');
    const std::string redirect = "http://127.0.0.1:9/callback";
    auto auth = call("GET", svc.issuer_url() + "/protocol/openid-connect/auth?" +
                                brisko::net::form_encode({{"client_id", "brisko-desktop"},
                                                          {"response_type", "code"},
                                                          {"redirect_uri", redirect},
                                                          {"scope", "openid email profile"},
                                                          {"code_challenge", s256(verifier)},
                                                          {"code_challenge_method", "S256"},
                                                          {"state", "st ate"}}));
    ASSERT_EQ(auth.status, 302u);
    const std::string location(auth.header("Location").value_or(""));
    ASSERT_TRUE(location.starts_with(redirect + "?code=")) << location;
    EXPECT_TRUE(location.ends_with("&state=st%20ate")) << location;
    // The Location is redirect + "?code=" + code + "&state=...". Skipping 6 characters passes
    // "?code=", and the code ends at the first '&'.
    const auto code =
        location.substr(redirect.size() + 6, location.find('&') - redirect.size() - 6);

    const std::string token = svc.issuer_url() + "/protocol/openid-connect/token";
    auto exchange = [&](const std::string& v) {
        return post_form(token, {{"grant_type", "authorization_code"},
                                 {"client_id", "brisko-desktop"},
                                 {"code", code},
                                 {"redirect_uri", redirect},
                                 {"code_verifier", v}});
    };
    EXPECT_EQ(exchange(std::string(64, 'w')).status, 400u);  // wrong verifier; the code is spent
    EXPECT_EQ(exchange(verifier).status, 400u);
    // No exchange succeeded, so no tokens were issued.
    EXPECT_EQ(svc.issued_tokens().size(), 0u);

    svc.accept_refresh_token("kept");
    // The lifetime set here is returned as expires_in (120).
    svc.set_token_lifetime(120);
    auto refreshed = post_form(token, {{"grant_type", "refresh_token"},
                                       {"refresh_token", "kept"},
                                       {"client_id", "brisko-desktop"}});
    ASSERT_EQ(refreshed.status, 200u);
    auto body = json::parse(refreshed.body);
    EXPECT_EQ(body["expires_in"], 120);
    const std::string rotated = body["refresh_token"];
    // The refresh answer carries a new refresh token, which the issuer now knows.
    EXPECT_TRUE(svc.refresh_token_known(rotated));
    EXPECT_EQ(post_form(token, {{"grant_type", "refresh_token"}, {"refresh_token", "nope"}}).status,
              400u);

    EXPECT_EQ(post_form(svc.issuer_url() + "/protocol/openid-connect/logout",
                        {{"client_id", "brisko-desktop"}, {"refresh_token", rotated}})
                  .status,
              204u);
    EXPECT_FALSE(svc.refresh_token_known(rotated));
}

// With the matching verifier, the exchange returns the same access token the service records as
// issued. The request carries no client_id, and the redirect URI uses a custom scheme, sent
// percent-encoded.
TEST(FakeService, IssuerAcceptsTheRightVerifier) {
    FakeService svc;
    const std::string verifier = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123456789-_";
    auto auth = call("GET", svc.issuer_url() +
                                "/protocol/openid-connect/auth?response_type=code"
                                "&redirect_uri=brisko%3A%2F%2Fauth%2Fcallback&code_challenge=" +
                                s256(verifier) + "&code_challenge_method=S256&state=s");
    const std::string location(auth.header("Location").value_or(""));
    // The code starts after "code=" (5 characters) and ends at the next '&'.
    const auto start = location.find("code=") + 5;
    const auto code = location.substr(start, location.find('&') - start);
    auto res = post_form(svc.issuer_url() + "/protocol/openid-connect/token",
                         {{"grant_type", "authorization_code"},
                          {"code", code},
                          {"redirect_uri", "brisko://auth/callback"},
                          {"code_verifier", verifier}});
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(json::parse(res.body)["access_token"], svc.issued_tokens().at(0).access_token);
}

// Two sessions are open, and only the newer one, b, says hello. Controls pushed from another
// thread reach b, and both sessions count toward the totals checked at the end.
TEST(FakeService, DeviceControlsReachTheNewestSessionAndSessionsAreCounted) {
    FakeService svc;
    auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto a = co_await brisko::net::ws_connect(svc.ws_url(), within_ten_seconds());
        auto b = co_await brisko::net::ws_connect(svc.ws_url(), within_ten_seconds());
        if (!a || !b) co_return seen;
        co_await (*b)->write_text(R"({"type":"hello"})");
        seen.push_back((co_await (*b)->read())->data);  // ready
        // The test thread pushes a request, then closes with 4403.
        std::thread([&svc] {
            svc.device_send_json(json{{"type", "request"}, {"id", "r9"}});
            svc.device_close(4403);
        }).detach();
        for (int i = 0; i < 2; ++i) {
            auto m = co_await (*b)->read();
            // A close frame is recorded by its code, any other message by its data, and a failed
            // read by its error text.
            seen.push_back(m ? (m->close_code ? std::to_string(*m->close_code) : m->data)
                             : m.error());
        }
        co_await (*a)->close(std::nullopt);
        co_return seen;
    };
    auto seen = run_async(task());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(json::parse(seen[0])["type"], "ready");
    EXPECT_EQ(json::parse(seen[1])["id"], "r9");
    EXPECT_EQ(seen[2], "4403");
    EXPECT_EQ(svc.device_connections(), 2u);
    EXPECT_EQ(svc.device_max_concurrent(), 2u);
    // Sessions close asynchronously, so the count is polled until it reaches zero.
    EXPECT_TRUE(svc.wait_for([&] { return svc.device_open_sessions() == 0; }, 5s));
    // With no session open, device_send reports false.
    EXPECT_FALSE(svc.device_send("nobody listens"));
}

// What the development service logs for a person: a line on each request and device message with
// its method, target, outcome, sizes and the request a message answers, never a body, a header
// or a credential (the bearer token, a file's content the app sends back, a refresh token).
TEST(FakeService, TheEchoSaysWhatHappenedWithoutBodiesOrCredentials) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The callback is guarded by the mutex because the test reads lines while the service may
    // still be adding to them.
    FakeService svc({.echo = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }});
    svc.accept_refresh_token("refresh-SECRET");
    // A 20000-byte body, which the log must report as "20 KB in" without any of its bytes.
    call("POST", svc.url() + "/v1/meetings/m-7/chunks?seq=2", std::string(20000, 'A'),
         {{"Authorization", "Bearer bearer-SECRET"}});
    post_form(svc.issuer_url() + "/protocol/openid-connect/token",
              {{"grant_type", "refresh_token"},
               {"refresh_token", "refresh-SECRET"},
               {"client_id", "brisko-desktop"}});
    auto task = [&]() -> asio::awaitable<bool> {
        brisko::net::WsOptions options{.headers = {{"Authorization", "Bearer bearer-SECRET"}},
                                       .timeout = 10s};
        auto c = co_await brisko::net::ws_connect(svc.ws_url(), std::move(options));
        if (!c) co_return false;
        co_await (*c)->write_text(R"({"type":"hello","device_id":"d-1"})");
        co_await (*c)->read();  // ready
        co_await (*c)->write_text(
            R"({"type":"result","request_id":"r-5","ok":true,"text":"FILE-CONTENT-SECRET"})");
        co_await (*c)->close(std::nullopt);
        co_return true;
    };
    ASSERT_TRUE(run_async(task()));
    // Waits for the result message's line, since the device messages are logged after the socket
    // step returns.
    ASSERT_TRUE(svc.wait_for(
        [&] {
            std::lock_guard lock(mutex);
            return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("result message") != std::string::npos;
            });
        },
        5s));
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    // These are the body's bytes, the bearer and refresh tokens, the file text, a header name and
    // a form field name.
    for (const char* hidden : {"AAAA", "bearer-SECRET", "refresh-SECRET", "FILE-CONTENT-SECRET",
                               "Authorization", "grant_type"}) {
        EXPECT_EQ(all.find(hidden), std::string::npos) << hidden << " in:\n" << all;
    }
    for (const char* shown : {" POST /v1/meetings/m-7/chunks?seq=2 (20 KB in) -> ",
                              " POST /realms/brisko/protocol/openid-connect/token (", ") -> 200 (",
                              " GET /v1/devices/ws (0 B in) -> device connection 1",
                              "device connection 1: hello message (",
                              "device connection 1: result message for request r-5 ("}) {
        EXPECT_NE(all.find(shown), std::string::npos) << shown << " not in:\n" << all;
    }
}

// Each hello, from either session, is returned by wait_message at most once, in arrival order. The
// first session is scripted to close with 4401 before ready, but its hello is still recorded.
TEST(FakeService, WaitMessageTakesEachMatchOnce) {
    FakeService svc;
    svc.set_device_scripts(
        std::vector<DeviceScript>{DeviceScript{.close_before_ready = 4401}, DeviceScript{}});
    auto task = [&]() -> asio::awaitable<bool> {
        const std::vector<std::string> tokens = {"first", "second"};
        for (const auto& token : tokens) {
            auto c = co_await brisko::net::ws_connect(svc.ws_url(), within_ten_seconds());
            if (!c) co_return false;
            co_await (*c)->write_text(R"({"type":"hello","access_token":")" + token + "\"}");
            // Reads the close (first session) or the ready (second) before closing.
            co_await (*c)->read();
            co_await (*c)->close(std::nullopt);
        }
        co_return true;
    };
    EXPECT_TRUE(run_async(task()));
    auto first = svc.wait_message(type_is("hello"), 5s);
    auto second = svc.wait_message(type_is("hello"), 5s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["access_token"], "first");
    EXPECT_EQ((*second)["access_token"], "second");
    // Both hellos are taken, so a third wait times out after 50 ms.
    EXPECT_FALSE(svc.wait_message(type_is("hello"), 50ms));
    // The second message came on session 2.
    EXPECT_EQ(svc.device_messages().at(1).session, 2u);
}

}  // namespace
