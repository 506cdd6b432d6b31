/*
 * Implements the timing helpers: a fixed time scaled into a millisecond limit, a sleep on a
 * program timer, and a race between a one-shot and that sleep.
 */
#include "core/async.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/oneshot.h"
#include "core/program_timer.h"

namespace brisko {
namespace asio = boost::asio;

std::chrono::milliseconds scaled_limit(const Core& core, std::chrono::nanoseconds d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(core.scaled(d));
    return std::max(ms, std::chrono::milliseconds(1));
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    ProgramTimer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> ended_within(OneShotReceiver<bool>& done, std::chrono::nanoseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (done.receive() || sleep_for(limit));
    // Index 0 is the receive side, so a sender dropped without a value also counts as ended.
    co_return first.index() == 0;
}

}  // namespace brisko
