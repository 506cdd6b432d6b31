/*
 * Tests the async helpers on a Runtime. scaled_limit turns a fixed time into a limit under a
 * sped-up clock. run_blocking moves work to the blocking pool and back. spawn_joinable reports a
 * task's end through a one-shot and logs failures, and on_own_strand runs a task on a strand. Each
 * test makes its own Runtime and uses test::run to take a coroutine's result, or have run rethrow
 * its exception.
 */
#include "core/async.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/core.h"
#include "core/runtime.h"
#include "run_on_runtime.h"
#include "test_clock.h"
#include "testing/log_capture.h"

namespace brisko {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A fixed time the clock divides by a factor, as tests scale their clocks.
struct LimitCase {
    const char* name;
    double speed;
    std::chrono::nanoseconds fixed;
    std::chrono::milliseconds limit;
};

class ScaledLimit : public testing::TestWithParam<LimitCase> {};

// The fixed time is divided by the clock's speed and rounded up to whole milliseconds, never below
// 1 ms. For example, 1 s / 3 = 333.3 ms gives 334 ms, 1500 ms / 1000 = 1.5 ms gives 2 ms, and 200
// µs or zero gives 1 ms.
TEST_P(ScaledLimit, RoundsUpAndNeverGivesZero) {
    const auto& c = GetParam();
    Core core;
    core.clock = std::make_shared<test::TestClock>(c.speed);
    EXPECT_EQ(scaled_limit(core, c.fixed).count(), c.limit.count());
}

INSTANTIATE_TEST_SUITE_P(Roundings, ScaledLimit,
                         testing::Values(LimitCase{"real_time_whole_seconds", 1, 15s, 15000ms},
                                         LimitCase{"real_time_below_a_millisecond", 1, 200us, 1ms},
                                         LimitCase{"a_third_rounds_up", 3, 1s, 334ms},
                                         LimitCase{"a_half_rounds_up", 1000, 1500ms, 2ms},
                                         LimitCase{"exact_millisecond_stays", 1000, 1s, 1ms},
                                         LimitCase{"scaled_to_nanoseconds", 1e9, 1s, 1ms},
                                         LimitCase{"scaled_to_nothing", 1e12, 1s, 1ms},
                                         LimitCase{"zero_fixed_time", 1, 0s, 1ms}),
                         [](const auto& info) { return std::string(info.param.name); });

using test::run;

// Where the work ran, and where the awaiting coroutine went on afterwards.
struct Seen {
    bool work_on_pool = false;
    bool resumed_on_io = false;
    int value = 0;
};

asio::awaitable<Seen> await_blocking(Core& core) {
    Seen seen;
    // seen is captured by reference. That holds because the coroutine frame that owns it stays
    // alive until this co_await returns.
    seen.value = co_await run_blocking(core, [&core, &seen] {
        seen.work_on_pool =
            core.runtime && core.runtime->blocking_pool().get_executor().running_in_this_thread();
        return 42;
    });
    // The check runs after the await, so it shows the coroutine came back to the io executor
    // rather than staying on the pool thread.
    seen.resumed_on_io = core.runtime && core.runtime->io().get_executor().running_in_this_thread();
    co_return seen;
}

TEST(RunBlocking, UsesTheBlockingPoolAndResumesOnTheRuntime) {
    Runtime rt(2, 1);
    Core core;
    core.runtime = &rt;
    const Seen seen = run(rt, await_blocking(core));
    EXPECT_EQ(seen.value, 42);
    EXPECT_TRUE(seen.work_on_pool);
    EXPECT_TRUE(seen.resumed_on_io);
}

TEST(RunBlocking, PassesAnExceptionToTheAwaiter) {
    Runtime rt(2, 1);
    Core core;
    core.runtime = &rt;
    // The exception thrown on the pool thread has to reach the awaiting coroutine and leave run as
    // the same type.
    auto failing = [](Core& c) -> asio::awaitable<int> {
        co_return co_await run_blocking(c, []() -> int { throw std::runtime_error("disk"); });
    };
    EXPECT_THROW(run(rt, failing(core)), std::runtime_error);
}

// How a joinable task ends, what its one-shot says of it, and whether the failure was logged.
struct JoinCase {
    const char* name;
    std::function<OneShotReceiver<bool>(const asio::any_io_executor&)> start;
    bool done;
    bool logged;
};

asio::awaitable<void> returns() { co_return; }
asio::awaitable<bool> gives(bool value) { co_return value; }
// The co_return that is never reached makes these functions coroutines. So the throw happens
// inside the spawned task when it runs, not when the awaitable is made.
asio::awaitable<void> fails() {
    throw std::runtime_error("disk");
    co_return;
}
asio::awaitable<bool> fails_before_giving() {
    throw std::runtime_error("disk");
    co_return true;
}

class SpawnJoinable : public testing::TestWithParam<JoinCase> {};

// The one-shot gives true for a task returning void, the value for a task returning bool, and
// false when the task throws. Only the throwing tasks log one line carrying the task's name and
// the error text.
TEST_P(SpawnJoinable, TellsItsEndAndLogsAFailure) {
    const JoinCase& c = GetParam();
    test::LogCapture log;
    Runtime rt(2, 1);
    auto done = c.start(rt.executor());
    const std::optional<bool> end = run(rt, done.receive());
    EXPECT_EQ(end, std::optional<bool>(c.done));
    const auto lines = log.lines_with("a task ended with an error task=\"joined\"");
    if (c.logged) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("error=\"disk\""), std::string::npos) << lines[0];
    } else {
        EXPECT_TRUE(lines.empty()) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SpawnJoinable,
    testing::Values(
        JoinCase{"returned", [](const auto& ex) { return spawn_joinable(ex, returns(), "joined"); },
                 true, false},
        JoinCase{"gave_true",
                 [](const auto& ex) { return spawn_joinable(ex, gives(true), "joined"); }, true,
                 false},
        JoinCase{"gave_false",
                 [](const auto& ex) { return spawn_joinable(ex, gives(false), "joined"); }, false,
                 false},
        JoinCase{"failed", [](const auto& ex) { return spawn_joinable(ex, fails(), "joined"); },
                 false, true},
        JoinCase{"failed_before_giving",
                 [](const auto& ex) { return spawn_joinable(ex, fails_before_giving(), "joined"); },
                 false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The executor a task sees, and whether it is a strand other than the caller's.
asio::awaitable<bool> on_a_strand() {
    // A coroutine that is awaited directly runs on its caller's executor, so this reports whether
    // that executor is a strand.
    auto ex = co_await asio::this_coro::executor;
    co_return ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

asio::awaitable<std::pair<bool, bool>> caller_and_task() {
    const bool caller = co_await on_a_strand();
    // The caller runs on the runtime's plain executor, so it gets false. The task wrapped by
    // on_own_strand gets true.
    const bool task = co_await on_own_strand(on_a_strand());
    co_return std::pair{caller, task};
}

asio::awaitable<int> made_by_factory() {
    // on_own_strand also takes a factory that makes the awaitable. It returns 7 only if the made
    // coroutine ran on a strand, and -1 otherwise.
    co_return co_await on_own_strand([] {
        return [](int v) -> asio::awaitable<int> {
            const bool strand = co_await on_a_strand();
            co_return strand ? v : -1;
        }(7);
    });
}

TEST(OnOwnStrand, RunsTheTaskOnAStrandOfTheCallersExecutor) {
    Runtime rt(2, 1);
    const auto [caller, task] = run(rt, caller_and_task());
    EXPECT_FALSE(caller);
    EXPECT_TRUE(task);
    EXPECT_EQ(run(rt, made_by_factory()), 7);
}

}  // namespace
}  // namespace brisko
