// The page a browser gets back from the app's short-lived loopback listeners (the sign-in and the
// ChatGPT connection), and the one time-limited read each of their connections gets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

namespace brisko {

// How long one loopback connection may take to send its request (scaled by the caller).
inline constexpr std::chrono::seconds kLoopbackReadLimit{5};

// A small self-contained HTML page with the app's mark, `title` as its heading and `text` below.
// Both go in unescaped: callers pass fixed texts.
std::string answer_page(std::string_view title, std::string_view text);

// The HTTP/1.1 answer write_callback_page sends: status line, four headers, the body.
std::string callback_answer(std::string_view status, std::string_view body);

// Writes callback_answer and shuts the sending side; every failure is ignored.
boost::asio::awaitable<void> write_callback_page(boost::asio::ip::tcp::socket& socket,
                                                 std::string_view status, std::string_view body);

// Runs one read (made with as_tuple(use_awaitable)) with a time limit: the bytes read, or the
// read's error, or boost::asio::error::timed_out.
boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> with_read_timeout(
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read,
    std::chrono::nanoseconds limit);

}  // namespace brisko
