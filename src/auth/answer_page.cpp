/*
 * Builds and sends the fixed HTML answer a loopback listener gives the browser, and bounds each
 * connection's read with a timer. answer_page produces the page, callback_answer wraps it in a
 * complete HTTP/1.1 response, and write_callback_page sends that and half-closes the socket.
 * with_read_timeout races a caller's read against a ProgramTimer and turns the outcome into a byte
 * count or an error code.
 */
#include "auth/answer_page.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async.h"
#include "core/program_timer.h"

namespace brisko {

namespace asio = boost::asio;

std::string answer_page(std::string_view title, std::string_view text) {
    std::string page;
    page.reserve(2048);
    page +=
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        "<title>Brisko \u00b7 ";
    // The title appears twice: in the document title here and as the heading below.
    page += title;
    page +=
        "</title><style>"
        ":root{color-scheme:light dark;--frame:#e5e6e7;--card:#fff;--ink:#0d0d0d;"
        "--ink2:#5d5d5d;--eye:#fff;"
        "--ring:0 1px 3px rgb(0 0 0/.06),0 0 0 1px rgb(0 0 0/.05)}"
        "@media (prefers-color-scheme:dark){:root{--frame:#171717;--card:#2a2a2a;"
        "--ink:#ececec;--ink2:#b4b4b4;--eye:#0d0d0d;"
        "--ring:0 1px 3px rgb(0 0 0/.4),0 0 0 1px rgb(255 255 255/.07)}}"
        "body{margin:0;min-height:100vh;display:grid;place-items:center;padding:16px;"
        "box-sizing:border-box;background:var(--frame);"
        "font:15px/1.5 \"Hanken Grotesk\",-apple-system,BlinkMacSystemFont,\"Segoe UI\","
        "Roboto,Helvetica,Arial,sans-serif;color:var(--ink);"
        "-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}"
        ".c{background:var(--card);box-shadow:var(--ring);border-radius:24px;"
        "padding:40px 44px;max-width:380px;text-align:center}"
        "h1{font-weight:500;font-size:24px;line-height:1.2;letter-spacing:-0.025em;"
        "margin:18px 0 8px}"
        "p{color:var(--ink2);margin:0}"
        "</style></head><body><div class=\"c\">"
        "<svg viewBox=\"0 0 64 64\" width=\"48\" height=\"48\" aria-hidden=\"true\">"
        "<path d=\"M32 6c16.6 0 27 11 27 26.6C59 48.8 47.6 59 31.6 59 15.8 59 5 49 5 33.6 "
        "5 17.4 16.2 6 32 6z\" style=\"fill:var(--ink)\"/>"
        "<circle cx=\"23.5\" cy=\"32\" r=\"4.2\" style=\"fill:var(--eye)\"/>"
        "<circle cx=\"40.5\" cy=\"32\" r=\"4.2\" style=\"fill:var(--eye)\"/>"
        "</svg><h1>";
    page += title;
    page += "</h1><p>";
    page += text;
    page += "</p></div></body></html>";
    return page;
}

std::string callback_answer(std::string_view status, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 160);
    out += "HTTP/1.1 ";
    out += status;
    // Content-Length is the body's size in bytes, so a UTF-8 body is counted in bytes, not
    // characters.
    out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(body.size());
    // Connection: close tells the browser that no further request follows on this socket; no-store
    // keeps the page out of its cache.
    out += "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    out += body;
    return out;
}

asio::awaitable<void> write_callback_page(asio::ip::tcp::socket& socket, std::string_view status,
                                          std::string_view body) {
    const std::string answer = callback_answer(status, body);
    // Both the error and the byte count are discarded; a browser that left early simply gets
    // nothing more.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer),
                                              asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
    boost::system::error_code ignored;
    // Shuts only the sending side so the browser sees the end of the answer; the socket itself
    // stays open here.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

namespace {

using ReadResult = std::expected<std::size_t, boost::system::error_code>;

asio::awaitable<ReadResult> race_read(
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read,
    std::chrono::nanoseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    ProgramTimer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    // The || operator waits for whichever finishes first and cancels the other; the result is a
    // variant with index 0 for the read and 1 for the timer.
    auto first =
        co_await (std::move(read) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The timer finished first, so the read was cancelled and timed_out is returned.
    if (first.index() == 1) co_return std::unexpected(make_error_code(asio::error::timed_out));
    auto [ec, n] = std::get<0>(first);
    // A peer that closes without sending anything has read nothing: that is a result, not a
    // failure (the caller answers it and waits for the next connection).
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(ec);
    co_return n;
}

}  // namespace

asio::awaitable<ReadResult> with_read_timeout(
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read,
    std::chrono::nanoseconds limit) {
    // The race is run through on_own_strand.
    co_return co_await on_own_strand(race_read(std::move(read), limit));
}

}  // namespace brisko
