/*
 * Notify and FairLock each keep a queue of shared Waiter records, each with its own Wake, guarded
 * by one mutex. A waiter joins the queue under the mutex and awaits its Wake outside it. A Leave
 * object runs when the coroutine ends or is cancelled: it removes the waiter and, if a wake-up or
 * the lock had already been handed to it, passes that on so cancellation loses neither.
 */
#include "core/sync.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/wake.h"

namespace asio = boost::asio;

namespace brisko {

struct Notify::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
    Wake wake;
    bool woken_alone = false;  // woken by notify_one: the wake-up must not get lost
};

Notify::Notify() = default;
Notify::~Notify() = default;

void Notify::notify_one() {
    std::lock_guard g(mutex_);
    if (waiters_.empty()) {
        // With nobody waiting, the wake-up is kept as a single permit: two notify_one calls before
        // any wait still release only one waiter.
        permit_ = true;
        return;
    }
    auto w = waiters_.front();
    waiters_.pop_front();
    // Marks a targeted wake-up so Leave can pass it on; notify_waiters leaves the flag false, so
    // its wake-ups are never forwarded.
    w->woken_alone = true;
    w->wake.signal();
}

void Notify::notify_waiters() {
    std::lock_guard g(mutex_);
    for (auto& w : waiters_) w->wake.signal();
    waiters_.clear();
}

std::size_t Notify::waiting() const {
    std::lock_guard g(mutex_);
    return waiters_.size();
}

asio::awaitable<void> Notify::wait() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard g(mutex_);
        if (permit_) {
            permit_ = false;
            co_return;
        }
        w = std::make_shared<Waiter>(ex);
        waiters_.push_back(w);
    }
    // Set only after the wait completes; a cancelled wait destroys the frame with done still
    // false.
    bool done = false;
    struct Leave {
        Notify* self;
        std::shared_ptr<Waiter>& w;
        bool& done;
        ~Leave() {
            std::lock_guard g(self->mutex_);
            // notify_one or notify_waiters may already have removed this waiter, so not finding it
            // is normal.
            auto it = std::find(self->waiters_.begin(), self->waiters_.end(), w);
            if (it != self->waiters_.end()) self->waiters_.erase(it);
            // Cancelled right after a notify_one chose us: pass the wake-up on.
            if (!done && w->woken_alone) {
                if (self->waiters_.empty()) {
                    self->permit_ = true;
                } else {
                    auto next = self->waiters_.front();
                    self->waiters_.pop_front();
                    next->woken_alone = true;
                    next->wake.signal();
                }
            }
        }
    } leave{this, w, done};
    co_await w->wake.wait();
    done = true;
}

struct FairLock::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
    Wake wake;
    bool granted = false;
};

FairLock::FairLock() = default;
FairLock::~FairLock() = default;

asio::awaitable<FairLock::Guard> FairLock::lock() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard g(mutex_);
        // Checking the queue as well means a newcomer never overtakes anyone already waiting.
        if (!held_ && queue_.empty()) {
            held_ = true;
            co_return Guard(this);
        }
        w = std::make_shared<Waiter>(ex);
        queue_.push_back(w);
    }
    bool done = false;
    struct Leave {
        FairLock* self;
        std::shared_ptr<Waiter>& w;
        bool& done;
        ~Leave() {
            // Leave also runs after a normal completion; returning early keeps the granted lock,
            // which the Guard below then owns.
            if (done) return;
            std::lock_guard g(self->mutex_);
            if (w->granted) {
                self->hand_over_locked();  // given the lock while giving up: pass it on
            } else {
                auto it = std::find(self->queue_.begin(), self->queue_.end(), w);
                if (it != self->queue_.end()) self->queue_.erase(it);
            }
        }
    } leave{this, w, done};
    co_await w->wake.wait();
    done = true;
    co_return Guard(this);
}

std::size_t FairLock::waiting() {
    std::lock_guard g(mutex_);
    return queue_.size();
}

void FairLock::unlock() {
    std::lock_guard g(mutex_);
    hand_over_locked();
}

void FairLock::hand_over_locked() {
    // held_ stays true while the lock is handed over, so ownership passes straight to the next
    // waiter and no lock() arriving in between can take it.
    if (queue_.empty()) {
        held_ = false;
        return;
    }
    auto next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->wake.signal();
}

}  // namespace brisko
