#include "core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/async.h"
#include "core/oneshot.h"
#include "core/queue.h"
#include "core/runtime.h"
#include "core/wake.h"
#include "run_on_runtime.h"
#include "testing/eventually.h"

namespace brisko {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using test::run;

// Whether `signal` (a Notify or a Wake) woke a wait before `limit` ran out.
template <class Signal>
asio::awaitable<bool> wait_or_timeout(Signal& signal, std::chrono::milliseconds limit) {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto r = co_await (signal.wait() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

TEST(Notify, OneKeepsAPendingWakeUp) {
    Runtime rt(2, 1);
    Notify n;
    n.notify_one();  // nobody waits: remembered
    EXPECT_TRUE(run(rt, wait_or_timeout(n, 2s)));
    // Only one wake-up is kept, however many notifications came.
    n.notify_one();
    n.notify_one();
    EXPECT_TRUE(run(rt, wait_or_timeout(n, 2s)));
    EXPECT_FALSE(run(rt, wait_or_timeout(n, 50ms)));
}

TEST(Notify, WaitersWakesOnlyCurrentWaiters) {
    Runtime rt(2, 1);
    Notify n;
    n.notify_waiters();  // not remembered
    EXPECT_FALSE(run(rt, wait_or_timeout(n, 50ms)));

    std::vector<std::future<bool>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(asio::co_spawn(rt.io(), wait_or_timeout(n, 5s), asio::use_future));
    // notify_waiters wakes only current waiters: all three must be waiting first.
    ASSERT_TRUE(test::eventually([&] { return n.waiting() >= 3; }, 5s));
    ASSERT_EQ(n.waiting(), 3u);
    n.notify_waiters();
    for (auto& f : waiting) EXPECT_TRUE(f.get());
}

TEST(Notify, CancelledWaiterDoesNotSwallowTheWakeUp) {
    Runtime rt(2, 1);
    Notify n;
    EXPECT_FALSE(run(rt, wait_or_timeout(n, 20ms)));  // a waiter that gave up
    n.notify_one();
    EXPECT_TRUE(run(rt, wait_or_timeout(n, 2s)));
}

TEST(FairLock, HandsOverInArrivalOrder) {
    Runtime rt(4, 1);
    FairLock lock;
    std::mutex m;
    std::vector<int> order;
    auto first = run(rt, lock.lock());  // held by the test
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(asio::co_spawn(
            rt.io(),
            [&, i]() -> asio::awaitable<void> {
                auto g = co_await lock.lock();
                std::lock_guard l(m);
                order.push_back(i);
            },
            asio::use_future));
        // Each waits in the queue before the next one comes.
        ASSERT_TRUE(test::eventually([&] { return lock.waiting() == std::size_t(i) + 1; }));
    }
    first.release();
    for (auto& t : tasks) t.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FairLock, AWaiterThatGivesUpLeavesTheQueue) {
    Runtime rt(2, 1);
    FairLock lock;
    auto held = run(rt, lock.lock());
    auto gave_up = run(rt, [&]() -> asio::awaitable<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
        auto r = co_await (lock.lock() || t.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    }());
    EXPECT_TRUE(gave_up);
    held.release();
    auto again = run(rt, lock.lock());  // free again, nobody stuck in front
    again.release();
}

TEST(OneShot, DeliversOrClosesWhenTheSenderIsDropped) {
    Runtime rt(2, 1);
    {
        auto [tx, rx] = make_oneshot<std::string>(rt.executor());
        EXPECT_TRUE(tx.send("code"));
        EXPECT_EQ(run(rt, rx.receive()), "code");
    }
    {
        auto [tx, rx] = make_oneshot<std::string>(rt.executor());
        {
            auto dropped = std::move(tx);
        }
        EXPECT_EQ(run(rt, rx.receive()), std::nullopt);
    }
    {
        auto [tx, rx] = make_oneshot<int>(rt.executor());
        {
            auto gone = std::move(rx);
        }
        EXPECT_FALSE(tx.send(1));
    }
}

// A wait that lost its race against a timer (cancelled), then a signal while no wait waits: the
// next wait takes it at once. This Asio's channel refuses a plain try_send there, and a stop
// asked then was heard only when the next timer ran out. Wake-ups not taken count as one.
TEST(Wake, ASignalWhileNobodyWaitsAfterACancelledWaitWakesTheNextOne) {
    Runtime rt(2, 1);
    Wake wake(rt.executor());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(run(rt, wait_or_timeout(wake, 1ms)));
        wake.signal();
        EXPECT_TRUE(run(rt, wait_or_timeout(wake, 10s)));
        wake.signal();
        wake.signal();
        EXPECT_TRUE(run(rt, wait_or_timeout(wake, 10s)));
    }
    EXPECT_FALSE(run(rt, wait_or_timeout(wake, 50ms)));
}

// A receive that lost a race against a limit (cancelled) leaves this Asio's channel refusing a
// plain try_send. A value sent just as the next receive starts, after its look at the state and
// before its wait, must still wake it: many rounds, each racing the send from the test's thread
// against that start on the runtime's.
TEST(OneShot, AValueSentAsTheNextReceiveStartsWakesItAfterACancelledOne) {
    Runtime rt(2, 1);
    for (int round = 0; round < 500; ++round) {
        auto [tx, rx] = make_oneshot<bool>(rt.executor());
        ASSERT_FALSE(run(rt, ended_within(rx, 1ms))) << "round " << round;
        auto receiving = std::make_shared<std::atomic<bool>>(false);
        auto got = asio::co_spawn(
            rt.io(),
            [rx = std::move(rx), receiving]() mutable -> asio::awaitable<std::optional<bool>> {
                receiving->store(true);
                co_return co_await rx.receive();
            },
            asio::use_future);
        while (!receiving->load()) {
        }
        tx.send(true);
        ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "round " << round;
        EXPECT_EQ(got.get(), true);
    }
}

// Values from several threads arrive each in its sender's order; the receiver sees the end only
// after the last sender is gone and everything sent before has been taken.
TEST(Queue, KeepsOrderAndClosesWithTheLastSender) {
    Runtime rt(2, 1);
    auto [tx, rx] = make_queue<int>(rt.io().get_executor());
    auto reader = asio::co_spawn(
        rt.io(),
        [&rx]() -> asio::awaitable<std::vector<int>> {
            std::vector<int> got;
            while (auto v = co_await rx.receive()) got.push_back(*v);
            co_return got;
        },
        asio::use_future);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([t, tx = tx] {
            for (int i = 0; i < 1000; ++i) tx.send(t * 10000 + i);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_NE(reader.wait_for(200ms), std::future_status::ready);  // `tx` still open
    tx.close();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto got = reader.get();
    ASSERT_EQ(got.size(), 3000u);
    int last[3] = {-1, -1, -1};
    for (int v : got) {
        EXPECT_GT(v % 10000, last[v / 10000]);
        last[v / 10000] = v % 10000;
    }
}

TEST(Queue, SendsAfterTheReceiverIsGoneAreDropped) {
    Runtime rt(2, 1);
    auto [tx, rx] = make_queue<std::string>(rt.io().get_executor());
    EXPECT_TRUE(tx.send("kept"));
    EXPECT_EQ(rx.try_receive(), "kept");
    {
        auto gone = std::move(rx);
    }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send("dropped"));
}

// A runtime torn down while both ends still wait in their coroutines (a test that gave up on a
// session): the frames are destroyed in any order, and the last sender's close must not wake a
// channel whose waiting receive has already been abandoned.
TEST(Queue, TearingDownTheRuntimeWithBothEndsWaitingIsSafe) {
    for (bool timer_first : {true, false}) {
        int waiting = 0;
        bool received = false;
        bool sent = false;
        // Held by both frames only: it goes when they do.
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> frames = held;
        {
            asio::io_context io;
            std::optional<asio::steady_timer> early;
            if (timer_first) early.emplace(io, 1h);
            auto [tx, rx] = make_queue<int>(io.get_executor());
            asio::co_spawn(
                io,
                [rx = std::move(rx), held, &waiting, &received]() mutable -> asio::awaitable<void> {
                    ++waiting;
                    while (co_await rx.receive()) received = true;
                },
                asio::detached);
            asio::co_spawn(
                io,
                [tx = std::move(tx), held, &waiting, &sent]() -> asio::awaitable<void> {
                    asio::steady_timer never(co_await asio::this_coro::executor, 1h);
                    ++waiting;
                    co_await never.async_wait(asio::use_awaitable);
                    sent = tx.send(1);
                },
                asio::detached);
            held.reset();
            io.poll();  // both run up to their waits, and no further
            ASSERT_EQ(waiting, 2) << timer_first;
            early.reset();
        }
        // The runtime's end destroyed both frames where they waited: nothing was sent, nothing
        // was woken to receive, and nothing of theirs is left behind.
        EXPECT_TRUE(frames.expired()) << timer_first;
        EXPECT_FALSE(sent) << timer_first;
        EXPECT_FALSE(received) << timer_first;
    }
}

}  // namespace
}  // namespace brisko
