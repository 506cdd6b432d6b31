// The loopback answer page at the byte level: the document itself, the one-shot HTTP answer as a
// peer on a real loopback socket reads it, a peer that has gone away, and the time-limited read.
#include "auth/answer_page.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisko {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Ends a test whose operation never completes instead of hanging the run; never reached when
// the code works.
constexpr auto kGuard = 30s;

// The page of the ChatGPT connection, written out byte for byte as the page is described.
const std::string kConnectedPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
    "<title>Brisko · ChatGPT is connected</title><style>"
    ":root{color-scheme:light dark;--frame:#e5e6e7;--card:#fff;--ink:#0d0d0d;--ink2:#5d5d5d;"
    "--eye:#fff;--ring:0 1px 3px rgb(0 0 0/.06),0 0 0 1px rgb(0 0 0/.05)}"
    "@media (prefers-color-scheme:dark){:root{--frame:#171717;--card:#2a2a2a;--ink:#ececec;"
    "--ink2:#b4b4b4;--eye:#0d0d0d;--ring:0 1px 3px rgb(0 0 0/.4),0 0 0 1px rgb(255 255 255/.07)}}"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;padding:16px;"
    "box-sizing:border-box;background:var(--frame);font:15px/1.5 \"Hanken Grotesk\",-apple-system,"
    "BlinkMacSystemFont,\"Segoe UI\",Roboto,Helvetica,Arial,sans-serif;color:var(--ink);"
    "-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}"
    ".c{background:var(--card);box-shadow:var(--ring);border-radius:24px;padding:40px 44px;"
    "max-width:380px;text-align:center}"
    "h1{font-weight:500;font-size:24px;line-height:1.2;letter-spacing:-0.025em;margin:18px 0 8px}"
    "p{color:var(--ink2);margin:0}"
    "</style></head><body><div class=\"c\">"
    "<svg viewBox=\"0 0 64 64\" width=\"48\" height=\"48\" aria-hidden=\"true\">"
    "<path d=\"M32 6c16.6 0 27 11 27 26.6C59 48.8 47.6 59 31.6 59 15.8 59 5 49 5 33.6 5 17.4 "
    "16.2 6 32 6z\" style=\"fill:var(--ink)\"/>"
    "<circle cx=\"23.5\" cy=\"32\" r=\"4.2\" style=\"fill:var(--eye)\"/>"
    "<circle cx=\"40.5\" cy=\"32\" r=\"4.2\" style=\"fill:var(--eye)\"/>"
    "</svg><h1>ChatGPT is connected</h1><p>You can close this tab …</p></div></body></html>";

TEST(AnswerPage, TheDocumentIsTheDescribedOneWithTitleAndTextAsGiven) {
    EXPECT_EQ(answer_page("ChatGPT is connected", "You can close this tab …"), kConnectedPage);
    // Fixed texts go in as they are: nothing is escaped or trimmed.
    const std::string page = answer_page(" <b>A&B</b> ", "x < y & \"z\"");
    EXPECT_NE(page.find("<title>Brisko ·  <b>A&B</b> </title>"), std::string::npos) << page;
    EXPECT_NE(page.find("<h1> <b>A&B</b> </h1><p>x < y & \"z\"</p></div></body></html>"),
              std::string::npos)
        << page;
}

// Two ends of one real loopback TCP connection: `app` is the listener's side.
struct Connection {
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::socket app{ctx};
    tcp::socket browser{ctx};

    Connection() {
        browser.connect(acceptor.local_endpoint());
        acceptor.accept(app);
    }
};

struct Outcome {
    bool finished = false;
    std::exception_ptr error;
};

// Starts `task` on the connection's context; `out` says whether it ended and how.
template <typename Task>
void start(Connection& c, Task task, Outcome& out) {
    asio::co_spawn(c.ctx, std::move(task), [&out](std::exception_ptr e) {
        out.finished = true;
        out.error = e;
    });
}

TEST(WriteCallbackPage, ThePeerReadsOneAnswerWithTheBodysByteCountThenTheEnd) {
    struct Case {
        const char* status;
        std::string body;
        std::string head;  // exactly as it must arrive
        unsigned status_code;
        const char* reason;
        const char* content_length;
    };
    const std::vector<Case> cases{
        {"200 OK", kConnectedPage,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
         "1504\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n",
         200, "OK", "1504"},
        // "·" is two bytes.
        {"200 OK", "Brisko · ok",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
         "12\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n",
         200, "OK", "12"},
        // Two, three and four bytes a character.
        {"400 Bad Request", "é € 😀",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
         "11\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n",
         400, "Bad Request", "11"},
        {"404 Not Found", "",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
         "0\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n",
         404, "Not Found", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status + std::string(" ") + c.content_length);
        Connection conn;
        Outcome wrote;
        start(conn, write_callback_page(conn.app, c.status, c.body), wrote);
        // The browser reads until the end of the stream; `app` stays open, so the end can only
        // come from the shut sending side.
        std::string got;
        std::optional<boost::system::error_code> end;
        asio::async_read(conn.browser, asio::dynamic_buffer(got),
                         [&](boost::system::error_code ec, std::size_t) { end = ec; });
        conn.ctx.run_for(kGuard);
        ASSERT_TRUE(wrote.finished);
        EXPECT_FALSE(wrote.error);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(*end, asio::error::eof);
        EXPECT_TRUE(conn.app.is_open());
        EXPECT_EQ(got, c.head + c.body);

        // A conforming HTTP reader takes the same bytes as one whole answer and nothing after.
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        boost::system::error_code ec;
        const std::size_t used = parser.put(asio::buffer(got), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(parser.is_done());
        EXPECT_EQ(used, got.size());
        const auto& res = parser.get();
        EXPECT_EQ(res.version(), 11);
        EXPECT_EQ(res.result_int(), c.status_code);
        EXPECT_EQ(res.reason(), c.reason);
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& f : res) fields.emplace_back(f.name_string(), f.value());
        const std::vector<std::pair<std::string, std::string>> want{
            {"Content-Type", "text/html; charset=utf-8"},
            {"Content-Length", c.content_length},
            {"Connection", "close"},
            {"Cache-Control", "no-store"},
        };
        EXPECT_EQ(fields, want);
        EXPECT_EQ(res.body(), c.body);
    }
}

TEST(WriteCallbackPage, APeerThatHasGoneAwayIsIgnoredAndTheCallerGoesOn) {
    struct Case {
        const char* how;
        bool reset;  // closed with an RST instead of a FIN
        boost::system::error_code seen;
    };
    const std::vector<Case> cases{
        {"closed", false, asio::error::eof},
        {"reset", true, asio::error::connection_reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Connection conn;
        if (c.reset) conn.browser.set_option(asio::socket_base::linger(true, 0));
        conn.browser.close();
        // The listener's side has seen the peer go before it answers.
        std::array<char, 16> buf{};
        boost::system::error_code ec;
        conn.app.read_some(asio::buffer(buf), ec);
        ASSERT_EQ(ec, c.seen);

        bool went_on = false;
        Outcome task;
        start(
            conn,
            [&]() -> asio::awaitable<void> {
                co_await write_callback_page(conn.app, "200 OK", kConnectedPage);
                went_on = true;
            },
            task);
        conn.ctx.run_for(kGuard);
        ASSERT_TRUE(task.finished);
        EXPECT_FALSE(task.error);
        EXPECT_TRUE(went_on);
        if (c.reset) {
            // The connection really was unusable: the answer's write had failed, not gone out.
            asio::write(conn.app, asio::buffer("x", 1), ec);
            EXPECT_EQ(ec, asio::error::broken_pipe);
        }
    }
}

TEST(WithReadTimeout, TheFiveSecondLimitIsTheLoopbackOne) { EXPECT_EQ(kLoopbackReadLimit, 5s); }

TEST(WithReadTimeout, EndsWithTheReadsOwnResultOrATimeOut) {
    enum class Peer { stays, closes, resets };
    struct Case {
        const char* name;
        std::string sent;     // what the browser sends first
        Peer then;            // and what it does after
        std::size_t exactly;  // 0: read what is there; otherwise read this many bytes
        std::chrono::nanoseconds limit;
        std::expected<std::size_t, boost::system::error_code> want;
    };
    const auto timed_out = std::unexpected(make_error_code(asio::error::timed_out));
    const std::vector<Case> cases{
        {"silent peer", "", Peer::stays, 0, 50ms, timed_out},
        {"short request for an exact read", "GET", Peer::stays, 16, 50ms, timed_out},
        {"request there", "GET / HTTP/1.1\r\n", Peer::stays, 0, kGuard, 16},
        {"exact read filled", "GET / HTTP/1.1\r\n", Peer::stays, 16, kGuard, 16},
        // A peer that leaves without a word has sent nothing: a result, not a failure.
        {"closed without a request", "", Peer::closes, 0, kGuard, 0},
        {"reset", "", Peer::resets, 0, kGuard,
         std::unexpected(make_error_code(asio::error::connection_reset))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn;
        if (!c.sent.empty()) asio::write(conn.browser, asio::buffer(c.sent));
        if (c.then == Peer::resets) conn.browser.set_option(asio::socket_base::linger(true, 0));
        if (c.then != Peer::stays) conn.browser.close();

        std::array<char, 64> buf{};
        const auto use_tuple = asio::as_tuple(asio::use_awaitable);
        auto read = c.exactly == 0
                        ? conn.app.async_read_some(asio::buffer(buf), use_tuple)
                        : asio::async_read(conn.app, asio::buffer(buf, c.exactly), use_tuple);
        std::optional<std::expected<std::size_t, boost::system::error_code>> got;
        Outcome task;
        start(
            conn,
            [&]() -> asio::awaitable<void> {
                got = co_await with_read_timeout(std::move(read), c.limit);
            },
            task);
        conn.ctx.run_for(kGuard);
        ASSERT_TRUE(task.finished);
        EXPECT_FALSE(task.error);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
        // The losing side was cancelled: nothing is left waiting on the context.
        EXPECT_TRUE(conn.ctx.stopped());
        if (got->has_value() && **got > 0u) {
            EXPECT_EQ(std::string(buf.data(), **got), c.sent);
        }
    }
}

}  // namespace
}  // namespace brisko
