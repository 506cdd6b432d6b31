// A one-shot channel: one value from a sender to an awaiting receiver. Dropping the sender without
// sending closes the channel, which the receiver sees as nullopt.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/wake.h"

namespace brisko {

namespace detail {
// Woken through a Wake: a receive raced and cancelled (a limit that ran out) must not cost the
// next receive its wake-up.
template <typename T>
struct OneShotState {
    explicit OneShotState(const boost::asio::any_io_executor& ex) : wake(ex) {}
    std::mutex mutex;
    Wake wake;  // signalled under `mutex`
    std::optional<T> value;
    bool closed = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class OneShotSender {
  public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    // False when the receiver has already given up (the value is dropped).
    bool send(T value) {
        auto s = std::exchange(state_, nullptr);
        if (!s) return false;
        std::lock_guard g(s->mutex);
        if (s->receiver_gone || s->closed) return false;
        s->value = std::move(value);
        s->closed = true;
        s->wake.signal();
        return true;
    }
    bool valid() const { return state_ != nullptr; }

  private:
    void close() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        std::lock_guard g(s->mutex);
        if (!s->closed) {
            s->closed = true;
            s->wake.signal();
        }
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
  public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    ~OneShotReceiver() {
        if (!state_) return;
        std::lock_guard g(state_->mutex);
        state_->receiver_gone = true;
    }

    // The value, or nullopt when the sender was dropped. Cancellable.
    boost::asio::awaitable<std::optional<T>> receive() {
        {
            std::lock_guard g(state_->mutex);
            if (state_->closed) co_return std::exchange(state_->value, std::nullopt);
        }
        co_await state_->wake.wait();
        std::lock_guard g(state_->mutex);
        co_return std::exchange(state_->value, std::nullopt);
    }

  private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(
    const boost::asio::any_io_executor& ex) {
    auto s = std::make_shared<detail::OneShotState<T>>(ex);
    return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace brisko
