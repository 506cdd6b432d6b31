// An unbounded queue from any number of senders, on any thread, to one awaiting receiver. A send
// never waits. The queue closes when the last sender is dropped (or closed); the receiver then
// takes what is left and sees nullopt. Once the receiver is gone, sends are dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/wake.h"

namespace brisko {

namespace detail {
template <typename T>
struct QueueState {
    explicit QueueState(const boost::asio::any_io_executor& ex) : wake(ex) {}

    std::mutex mutex;
    // Signalled under `mutex` by whoever changed what the receiver waits for.
    Wake wake;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class QueueSender {
  public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {
        std::lock_guard g(state_->mutex);
        ++state_->senders;
    }
    QueueSender(const QueueSender& o) : state_(o.state_) {
        if (!state_) return;
        std::lock_guard g(state_->mutex);
        ++state_->senders;
    }
    QueueSender(QueueSender&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    QueueSender& operator=(QueueSender o) noexcept {
        close();
        state_ = std::exchange(o.state_, nullptr);
        return *this;
    }
    ~QueueSender() { close(); }

    // False when the value was dropped: this sender is closed or the receiver is gone.
    bool send(T value) const {
        if (!state_) return false;
        std::lock_guard g(state_->mutex);
        if (state_->receiver_gone) return false;
        state_->items.push_back(std::move(value));
        state_->wake.signal();
        return true;
    }
    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard g(state_->mutex);
        return state_->receiver_gone;
    }
    // Drops this sender's hold; the queue closes with the last one.
    void close() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        std::lock_guard g(s->mutex);
        if (--s->senders == 0) s->wake.signal();
    }

  private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
  public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::exchange(o.state_, nullptr);
        }
        return *this;
    }
    ~QueueReceiver() { release(); }

    // The next value in order, or nullopt once the queue is closed and empty. Cancellable; a
    // cancelled wait loses nothing.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto v = try_receive(); v || closed()) co_return v;
            co_await state_->wake.wait();
        }
    }
    // The next value when one is waiting.
    std::optional<T> try_receive() {
        std::lock_guard g(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T v = std::move(state_->items.front());
        state_->items.pop_front();
        return v;
    }
    // No sender left (values may still be waiting).
    bool closed() const {
        std::lock_guard g(state_->mutex);
        return state_->senders == 0 && state_->items.empty();
    }

  private:
    void release() {
        if (!state_) return;
        std::lock_guard g(state_->mutex);
        state_->receiver_gone = true;
        state_->items.clear();
    }
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(const boost::asio::any_io_executor& ex) {
    auto s = std::make_shared<detail::QueueState<T>>(ex);
    return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace brisko
