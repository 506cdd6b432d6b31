// The short-lived HTTP listener a browser comes back to (the sign-in and the ChatGPT connection):
// every connection is served on its own, so a silent or slow one never holds up the browser's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisko {

// How many connections are served at once; a new one beyond this closes the oldest, which has
// waited longest for its request.
inline constexpr std::size_t kLoopbackConnections = 16;
// The largest request head read from one connection.
inline constexpr std::size_t kLoopbackRequestBytes = 8192;

// What one connection gets back, decided from its request target.
struct LoopbackAnswer {
    std::string bytes;  // the whole HTTP answer; empty: closed without an answer
    bool done = false;  // the exchange ends with this connection's target
};

using LoopbackDecide = std::function<LoopbackAnswer(std::string_view target)>;

// The head of an HTTP request, from the bytes read so far: complete once an empty line ends it.
bool request_head_complete(std::string_view bytes);

// Accepts on every listener given and serves each connection concurrently: reads its request head
// (however many pieces it comes in, within `read_limit` in all and kLoopbackRequestBytes), asks
// `decide` and writes the answer. Ends with the target of the first connection whose answer is
// `done`, or nullopt when the listeners close. Must run on a strand: the connections share it.
boost::asio::awaitable<std::optional<std::string>> serve_loopback(
    std::vector<boost::asio::ip::tcp::acceptor*> listeners, std::chrono::nanoseconds read_limit,
    LoopbackDecide decide);

}  // namespace brisko
