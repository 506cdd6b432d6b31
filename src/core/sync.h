// Async wake-up signals and the fair prompt lock, for coroutines on the runtime.
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

// Declared, not included: Core holds these signals, so this header reaches nearly every file, and
// the Asio headers behind awaitable add over a hundred thousand lines to each. A file that awaits
// a signal is a coroutine and includes Asio itself.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace brisko {

template <typename T>
using SyncAwaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// A wake-up signal tasks can await.
//  - notify_one wakes one waiter, or keeps one pending wake-up when nobody waits;
//  - notify_waiters wakes only the tasks waiting at that moment and is not remembered.
class Notify {
  public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();
    void notify_waiters();
    // Completes when notified; cancellable (for races).
    SyncAwaitable<void> wait();
    // How many tasks are waiting now; lets a caller see that a wait has begun.
    std::size_t waiting() const;

    struct Waiter;

  private:
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Waiter>> waiters_;
    bool permit_ = false;
};

// An async lock without data, handed to waiters in the order they asked.
class FairLock {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(FairLock* l) : lock_(l) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock();
        }

      private:
        FairLock* lock_ = nullptr;
    };

    FairLock();
    ~FairLock();
    SyncAwaitable<Guard> lock();
    // How many wait their turn now (tests order their arrivals by it).
    std::size_t waiting();

    struct Waiter;

  private:
    void unlock();
    void hand_over_locked();
    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace brisko
