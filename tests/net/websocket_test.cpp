/*
 * Tests ws_connect and WsConnection against FakeService's device WebSocket endpoint, whose
 * DeviceScript decides what the server sends before and after "ready", and whether it closes,
 * refuses or drops the connection. Most tests go through hello_and_read, which opens, sends hello
 * and collects messages up to a close. Others drive a connection directly to check size limits,
 * outgoing binary and text, close, cancel and peer_gone. Tests then check the server's side: the
 * recorded hello, the authorization headers, the logged device messages, and the open session
 * count falling to zero.
 */
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "fake_service.h"
#include "run_async.h"

namespace {

using namespace std::chrono_literals;
using brisko::fake::DeviceScript;
using brisko::fake::FakeService;
using brisko::fake::Reply;
using brisko::fake::type_is;
using brisko::net::ws_connect;
using brisko::net::WsConnection;
using brisko::net::WsMessage;
using brisko::net::WsOptions;
using brisko::testing::run_async;
namespace asio = boost::asio;
using nlohmann::json;

// Named options: no braced temporary in a co_await (g++ 12 rule, README).
WsOptions ten_seconds() { return {.timeout = 10s}; }

// The hello message sent first on each connection. The HelloGetsReady test reads access_token back
// from the server's copy.
const std::string kHello = R"({"access_token":"at","type":"hello"})";

// Connects, sends hello and collects what arrives until the connection ends (at most 10).
struct Transcript {
    std::string open_error;
    // Set only when opening fails, from the connect error.
    bool timed_out = false;
    std::vector<WsMessage> messages;
    std::string read_error;
};

asio::awaitable<Transcript> hello_and_read(std::string url, WsOptions options) {
    Transcript t;
    auto conn = co_await ws_connect(url, std::move(options));
    if (!conn) {
        t.open_error = conn.error().text;
        t.timed_out = conn.error().timed_out;
        co_return t;
    }
    // EXPECT rather than ASSERT: a failed send is reported, and the reads still run.
    auto sent = co_await (*conn)->write_text(kHello);
    EXPECT_TRUE(sent) << sent.error();
    // At most ten messages are collected. A close is stored before the loop stops.
    for (int i = 0; i < 10; ++i) {
        auto m = co_await (*conn)->read();
        if (!m) {
            t.read_error = m.error();
            break;
        }
        t.messages.push_back(*m);
        if (m->kind == WsMessage::Kind::close) {
            break;
        }
    }
    co_return t;
}

TEST(WebSocket, HelloGetsReadyOverPlainAndTls) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        FakeService svc({.tls = tls});
        // After ready the server sends one request message and then closes with 4402.
        svc.set_device_script(
            {.after_ready = {R"({"type":"request","id":"r1"})"}, .close_after_ready = 4402});
        auto t =
            run_async(hello_and_read(svc.ws_url(), {.headers = {{"Authorization", "Bearer extra"}},
                                                    .tls = {.extra_ca_pem = svc.ca_pem()},
                                                    .timeout = 10s}));
        ASSERT_EQ(t.open_error, "");
        // ready, the request, and the close frame, in that order.
        ASSERT_EQ(t.messages.size(), 3u) << t.read_error;
        EXPECT_EQ(t.messages[0].kind, WsMessage::Kind::text);
        EXPECT_EQ(json::parse(t.messages[0].data)["type"], "ready");
        EXPECT_EQ(json::parse(t.messages[0].data)["person"]["id"], FakeService::kPersonId);
        EXPECT_EQ(json::parse(t.messages[1].data)["type"], "request");
        EXPECT_EQ(t.messages[2].kind, WsMessage::Kind::close);
        EXPECT_EQ(t.messages[2].close_code, 4402);

        auto hello = svc.wait_message(type_is("hello"), 5s);
        ASSERT_TRUE(hello);
        EXPECT_EQ((*hello)["access_token"], "at");
        // The extra header passed in the options reaches the server unchanged.
        EXPECT_EQ(svc.device_authorizations(), std::vector<std::string>{"Bearer extra"});
        // The closing handshake has to finish on the server's side as well before the session
        // count drops.
        EXPECT_TRUE(svc.wait_for([&] { return svc.device_open_sessions() == 0; }, 5s));
    }
}

TEST(WebSocket, CloseCodesBeforeReadyReachTheReader) {
    // One service is reused, with its script replaced for each code. kNoCode sends a close frame
    // that carries no code.
    const std::vector<std::uint16_t> codes = {4401, 4402, 4403, 4404, 1000, DeviceScript::kNoCode};
    FakeService svc;
    for (auto code : codes) {
        SCOPED_TRACE(code);
        svc.set_device_script({.before_ready = {"not json"}, .close_before_ready = code});
        auto t = run_async(hello_and_read(svc.ws_url(), {.timeout = 10s}));
        ASSERT_EQ(t.messages.size(), 2u) << t.open_error << t.read_error;
        // Text that is not JSON is still delivered as it is, ahead of the close.
        EXPECT_EQ(t.messages[0].data, "not json");
        EXPECT_EQ(t.messages[1].kind, WsMessage::Kind::close);
        if (code == DeviceScript::kNoCode) {
            EXPECT_FALSE(t.messages[1].close_code.has_value());
        } else {
            EXPECT_EQ(t.messages[1].close_code, code);
        }
    }
}

TEST(WebSocket, OpeningFailuresSayWhatFailed) {
    FakeService tls_svc({.tls = true});
    FakeService svc;
    svc.on("GET", "/stall", Reply::stalled());
    struct Case {
        const char* name;
        DeviceScript script;
        std::string url;
        std::chrono::milliseconds timeout;  // for the opening; zero: none
        std::string error;
        bool timed_out;
    };
    // "stalled" upgrades on a plain HTTP route that never answers. "unknown_ca" uses a TLS service
    // whose CA is not passed in. "http_scheme" is rejected by its URL before any connection.
    const std::vector<Case> cases = {
        {"refused", {.refuse_status = 401}, svc.ws_url(), 10s, "(HTTP 401)", false},
        {"dropped", {.drop_upgrade = true}, svc.ws_url(), 10s, "upgrade failed", false},
        {"stalled",
         {},
         "ws://127.0.0.1:" + std::to_string(svc.port()) + "/stall",
         150ms,
         "timed out after 150 ms",
         true},
        {"unknown_ca", {}, tls_svc.ws_url(), 10s, "certificate verify failed", false},
        {"http_scheme", {}, svc.url() + "/v1/devices/ws", 0ms, "unsupported URL scheme", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the previous case's script, so a refusal or drop does not carry over.
        svc.set_device_script(c.script);
        auto t = run_async(hello_and_read(c.url, {.timeout = c.timeout}));
        EXPECT_NE(t.open_error.find(c.error), std::string::npos) << t.open_error;
        EXPECT_EQ(t.timed_out, c.timed_out);
    }
}

TEST(WebSocket, OversizedMessageEndsTheConnection) {
    FakeService svc;
    // The 2048-byte answer to "big" exceeds the 1024-byte max_message set below.
    svc.device_on("big",
                  [](const json&) { return std::vector<std::string>{std::string(2048, 'x')}; });
    auto task = [&]() -> asio::awaitable<std::string> {
        WsOptions options{.timeout = 10s, .max_message = 1024};
        auto conn = co_await ws_connect(svc.ws_url(), std::move(options));
        if (!conn) co_return "open: " + conn.error().text;
        co_await (*conn)->write_text(kHello);
        auto ready = co_await (*conn)->read();
        if (!ready) co_return "ready: " + ready.error();
        co_await (*conn)->write_text(R"({"type":"big"})");
        auto big = co_await (*conn)->read();
        co_return big ? std::string("no error") : big.error();
    };
    // The oversized message comes back as a read error, not as a truncated message.
    EXPECT_EQ(run_async(task()), "the message is larger than 1024 bytes");
}

TEST(WebSocket, BinaryAndTextGoOutAndCloseWaitsForThePeer) {
    FakeService svc;
    auto task = [&]() -> asio::awaitable<std::string> {
        auto conn = co_await ws_connect(svc.ws_url(), ten_seconds());
        if (!conn) co_return conn.error().text;
        // The explicit length keeps the embedded NUL in the three-byte binary payload.
        if (auto r = co_await (*conn)->write_binary(std::string("\x01\x00\x02", 3)); !r)
            co_return r.error();
        if (auto r = co_await (*conn)->write_text("plain text"); !r) co_return r.error();
        // A close with no code has to complete the handshake with the peer, so the result is empty
        // only once the peer has answered.
        auto closed = co_await (*conn)->close(std::nullopt);
        co_return closed ? "" : closed.error();
    };
    EXPECT_EQ(run_async(task()), "");
    // The server records messages asynchronously, so the test waits for both to arrive.
    ASSERT_TRUE(svc.wait_for([&] { return svc.device_messages().size() == 2; }, 5s));
    auto messages = svc.device_messages();
    EXPECT_TRUE(messages[0].binary);
    EXPECT_EQ(messages[0].text, std::string("\x01\x00\x02", 3));
    EXPECT_FALSE(messages[1].binary);
    // Plain text that is not JSON leaves the parsed json null.
    EXPECT_TRUE(messages[1].json.is_null());
    EXPECT_EQ(messages[1].text, "plain text");
    EXPECT_TRUE(svc.wait_for([&] { return svc.device_open_sessions() == 0; }, 5s));
}

TEST(WebSocket, CloseWhileAReaderWaitsEndsTheReaderWithTheClose) {
    FakeService svc;
    auto task = [&]() -> asio::awaitable<std::string> {
        auto opened = co_await ws_connect(svc.ws_url(), ten_seconds());
        if (!opened) co_return opened.error().text;
        // A shared_ptr lets the spawned reader keep the connection alive while close runs here.
        std::shared_ptr<WsConnection> conn = std::move(*opened);
        co_await conn->write_text(kHello);
        co_await conn->read();  // ready
        std::string reader_saw = "pending";
        auto ex = co_await asio::this_coro::executor;
        // The detached reader waits on read while this coroutine sends the close.
        asio::co_spawn(
            ex,
            [conn, &reader_saw]() -> asio::awaitable<void> {
                auto m = co_await conn->read();
                reader_saw =
                    m ? (m->kind == WsMessage::Kind::close ? "close" : "message") : m.error();
            },
            asio::detached);
        auto closed = co_await conn->close(4000, "bye");
        asio::steady_timer t(ex);
        // Polls for at most 100 × 10 ms = 1 s for the reader to report.
        for (int i = 0; i < 100 && reader_saw == "pending"; ++i) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return (closed ? std::string("closed") : closed.error()) + "/" + reader_saw;
    };
    const auto outcome = run_async(task());
    // Beast ends the pending read with the close handshake's own answer.
    EXPECT_TRUE(outcome == "closed/close" || outcome.starts_with("closed/the connection"))
        << outcome;
    EXPECT_TRUE(svc.wait_for([&] { return svc.device_open_sessions() == 0; }, 5s));
}

TEST(WebSocket, CancelEndsAPendingRead) {
    FakeService svc;
    // Without a ready message, the read below has nothing to receive until it is cancelled.
    svc.set_device_script({.send_ready = false});
    auto task = [&]() -> asio::awaitable<std::string> {
        auto opened = co_await ws_connect(svc.ws_url(), ten_seconds());
        if (!opened) co_return opened.error().text;
        std::shared_ptr<WsConnection> conn = std::move(*opened);
        co_await conn->write_text(kHello);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [conn]() -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
                co_await t.async_wait(asio::use_awaitable);
                conn->cancel();
            },
            asio::detached);
        // The spawned coroutine calls cancel 50 ms into this read. Any error text passes, but a
        // message does not.
        auto m = co_await conn->read();
        co_return m ? "message" : m.error();
    };
    const auto error = run_async(task());
    EXPECT_FALSE(error == "message");
    EXPECT_TRUE(svc.wait_for([&] { return svc.device_open_sessions() == 0; }, 5s));
}

// Only a connection the peer ended without a close frame counts as gone: the stream can then
// keep what it already has. A close frame, a message too large or a cancel of our own do not.
TEST(WebSocket, APeerThatEndsTheConnectionWithoutACloseIsToldApart) {
    struct Case {
        std::string name;
        bool tls;
        DeviceScript script;
        bool cancel = false;
        bool gone;
    };
    const std::vector<Case> cases = {
        {"dropped", false, {.drop_after_ready = true}, false, true},
        {"dropped over TLS", true, {.drop_after_ready = true}, false, true},
        {"closed", false, {.close_after_ready = 1000}, false, false},
        {"too large", false, {.after_ready = {std::string(2048, 'x')}}, false, false},
        {"cancelled", false, {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService svc({.tls = c.tls});
        svc.set_device_script(c.script);
        auto task = [&]() -> asio::awaitable<std::pair<std::string, bool>> {
            WsOptions options{
                .tls = {.extra_ca_pem = svc.ca_pem()}, .timeout = 10s, .max_message = 1024};
            auto opened = co_await ws_connect(svc.ws_url(), std::move(options));
            if (!opened) co_return std::pair{"open: " + opened.error().text, false};
            std::shared_ptr<WsConnection> conn = std::move(*opened);
            co_await conn->write_text(kHello);
            // Reads ready first, so the next read meets the scripted drop, close, oversize or
            // cancel.
            co_await conn->read();  // ready
            // Cancels before the second read starts, so that read ends on our own cancel.
            if (c.cancel) conn->cancel();
            auto m = co_await conn->read();
            co_return std::pair{
                m ? std::string(m->kind == WsMessage::Kind::close ? "close" : "message")
                  : m.error(),
                conn->peer_gone()};
        };
        const auto [read, gone] = run_async(task());
        EXPECT_FALSE(read.starts_with("open: ")) << read;
        // No case may yield an ordinary message.
        EXPECT_NE(read, "message");
        EXPECT_EQ(gone, c.gone) << read;
    }
}

}  // namespace
