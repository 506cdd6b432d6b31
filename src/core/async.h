// Async glue shared by the subsystems: blocking work off the async threads, fixed times scaled
// into limits, waits on a timer, and races kept on a strand of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <type_traits>
#include <utility>

#include "core/core.h"
#include "core/runtime.h"

namespace brisko {

template <typename T>
class OneShotReceiver;

namespace async_detail {
// A coroutine that runs `fn` where it is awaited.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_here(F fn) {
    co_return fn();
}
}  // namespace async_detail

// Runs `fn` on the runtime's blocking pool and hands its value to the awaiting coroutine; a Core
// set up without a runtime (tests) runs it in place. The result type must be default-constructible
// or void.
// Not a coroutine itself, for the reason given at run_blocking.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking_or_inline(Core& core, F fn) {
    if (core.runtime == nullptr) return async_detail::run_here(std::move(fn));
    return run_blocking(core.runtime->blocking_pool(), std::move(fn));
}

// A fixed time of the program scaled for the clock in use, as a limit for the net layer and the
// tools: rounded up and at least 1 ms, since zero means "no limit" there.
std::chrono::milliseconds scaled_limit(const Core& core, std::chrono::nanoseconds d);

// Waits `d` on a timer of the caller's executor. Cancelled, it throws operation_aborted like any
// other awaited operation, so a loop of waits ends with its task.
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

// True when `done` answered (a value, or its sender gone) within `limit`; false when the time ran
// out first. The race runs on the caller's executor: callers that may resume on several threads
// wrap it in on_own_strand.
boost::asio::awaitable<bool> ended_within(OneShotReceiver<bool>& done,
                                          std::chrono::nanoseconds limit);

// Awaits `task` on a new strand made from the caller's executor. The two sides of a race cancel
// each other from whichever thread wins; on a strand that never happens from two threads at once,
// whatever executor the caller runs on. `task` is an awaitable, or a function object making one.
template <typename T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

template <typename F>
    requires std::is_invocable_v<F&>
auto on_own_strand(F make)
    -> boost::asio::awaitable<typename std::invoke_result_t<F&>::value_type> {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, std::move(make), boost::asio::use_awaitable);
}

}  // namespace brisko
