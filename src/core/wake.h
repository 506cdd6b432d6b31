// The one way a task is woken from its wait: the queues, the one-shot channels, the stop requests
// and the wake-up signals all wake their receiver through a Wake.
//
// A plain Asio channel is not enough: once a waiting receive was cancelled (the receiver lost a
// race against a timer), this Asio's channel refuses a try_send with room in its buffer, and a
// wake-up sent while no receive waits is lost until whatever else the receiver waits for ends.
// A Wake sends such a wake-up instead of trying it, so the next wait still sees it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_set>

namespace brisko {

class Wake;

namespace detail {
// Registered with a context after the channel service its wakes use, so the context shuts it
// down first: every wake is marked shut down before the coroutine frames that wait on them are
// destroyed, in whatever order.
class WakeShutdown : public boost::asio::execution_context::service {
  public:
    static inline boost::asio::execution_context::id id;
    explicit WakeShutdown(boost::asio::execution_context& ctx) : service(ctx) {}

    void add(Wake* w) {
        std::lock_guard g(mutex_);
        live_.insert(w);
    }
    void remove(Wake* w) {
        std::lock_guard g(mutex_);
        live_.erase(w);
    }

  private:
    void shutdown() override;
    std::mutex mutex_;
    std::unordered_set<Wake*> live_;
};
}  // namespace detail

class Wake {
  public:
    explicit Wake(const boost::asio::any_io_executor& ex)
        : channel_(ex, 1),
          shutdown_(boost::asio::use_service<detail::WakeShutdown>(
              boost::asio::query(ex, boost::asio::execution::context))) {
        shutdown_.add(this);
    }
    ~Wake() { shutdown_.remove(this); }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    // Wakes the task waiting in wait(), or the next one to wait when none waits now. Wake-ups
    // given while none was taken count as one: the receiver looks at what it waits for before
    // it waits again. From any thread. Once the execution context has shut down it does nothing:
    // the context may already have abandoned the waiting receive.
    void signal() {
        std::lock_guard g(mutex_);
        if (shut_down_) return;
        // Refused with room in the buffer after a cancelled receive: sent, so the next receive
        // takes it. Not when one is already buffered or on its way (ready): one is enough.
        if (!channel_.try_send(boost::system::error_code{}) && !channel_.ready())
            channel_.async_send(boost::system::error_code{}, [](boost::system::error_code) {});
    }
    // Until signalled; at once when a wake-up is pending. Cancellable, and a cancelled wait costs
    // no later signal.
    boost::asio::awaitable<void> wait() {
        return channel_.async_receive(boost::asio::use_awaitable);
    }

  private:
    friend class detail::WakeShutdown;
    std::mutex mutex_;
    bool shut_down_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
    detail::WakeShutdown& shutdown_;
};

// A stop asked of a loop from outside. Not an Asio cancellation: that would reach into the call
// under way, across its strand, and this Asio can run the cancellation after the call has ended
// and freed it. The loop looks at the flag before each step and waits on `wake` beside its own
// waits, so a stop asked between two waits is still heard.
struct StopSignal {
    explicit StopSignal(const boost::asio::any_io_executor& ex) : wake(ex) {}
    void request() {
        requested_.store(true, std::memory_order_release);
        wake.signal();
    }
    bool requested() const { return requested_.load(std::memory_order_acquire); }
    Wake wake;

  private:
    std::atomic<bool> requested_{false};
};

inline void detail::WakeShutdown::shutdown() {
    std::lock_guard g(mutex_);
    for (Wake* w : live_) {
        std::lock_guard wg(w->mutex_);
        w->shut_down_ = true;
    }
}

}  // namespace brisko
