// Async glue shared by the subsystems: blocking work off the async threads, fixed times scaled
// into limits, waits on a timer, tasks whose end is awaited, and races kept on a strand of their
// own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/core.h"
#include "core/oneshot.h"
#include "core/runtime.h"

namespace brisko {

// Runs `fn` on the core's blocking pool and hands its value to the awaiting coroutine. The result
// type must be default-constructible or void.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(Core& core, F fn) {
    return run_blocking(core.runtime->blocking_pool(), std::move(fn));
}

// Starts `task` on `ex` and hands its end over as a one-shot: true when it returned (and, for a
// task that gives a bool, returned true), false when it failed. A failure is logged under `name`
// as Runtime::spawn logs it.
template <typename T>
    requires std::is_void_v<T> || std::is_same_v<T, bool>
OneShotReceiver<bool> spawn_joinable(const boost::asio::any_io_executor& ex,
                                     boost::asio::awaitable<T> task, std::string name) {
    auto [tx, rx] = make_oneshot<bool>(ex);
    auto sender = std::make_shared<OneShotSender<bool>>(std::move(tx));
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(ex, std::move(task),
                              [sender, name = std::move(name)](std::exception_ptr failure) {
                                  if (failure) log_task_failure(name, failure);
                                  sender->send(failure == nullptr);
                              });
    } else {
        boost::asio::co_spawn(
            ex, std::move(task),
            [sender, name = std::move(name)](std::exception_ptr failure, bool value) {
                if (failure) log_task_failure(name, failure);
                sender->send(failure == nullptr && value);
            });
    }
    return std::move(rx);
}

// A fixed time of the program scaled for the clock in use, as a limit for the net layer and the
// tools: rounded up and at least 1 ms, since zero means "no limit" there.
std::chrono::milliseconds scaled_limit(const Core& core, std::chrono::nanoseconds d);

// Waits `d` on a program timer of the caller's executor. Cancelled, it throws operation_aborted
// like any other awaited operation, so a loop of waits ends with its task.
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
