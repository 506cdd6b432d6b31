// Runs a coroutine on a runtime and waits (real time, as a hang guard) for its result.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "core/runtime.h"

namespace brisko::test {

template <typename T>
T run(Runtime& rt, boost::asio::awaitable<T> task) {
    auto fut = boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return fut.get();
}

}  // namespace brisko::test
