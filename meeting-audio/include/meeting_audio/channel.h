// An unbounded in-process queue with any number of senders and one receiver. The receiver
// sees Closed once every sender is gone and the queue is drained; sends fail once the
// receiver is gone. Nothing here blocks except the receiver's own waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace meeting_audio {

// One wake for a receiver of several channels: each send (or close) on a channel it is hung on
// rings it, so the receiver sleeps until one of them has something instead of looking in turn.
class Doorbell {
  public:
    void ring() {
        {
            std::lock_guard lock(mutex_);
            rung_ = true;
        }
        ready_.notify_all();
    }
    // Whether it rang since the last look; the ring is used up.
    bool take() {
        std::lock_guard lock(mutex_);
        return std::exchange(rung_, false);
    }
    // Waits until it rings or `timeout` passes; whether it rang (the ring is used up).
    bool wait_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return rung_; });
        return std::exchange(rung_, false);
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool rung_ = false;
};

namespace detail {
template <typename T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable taken;
    std::deque<T> queue;
    int senders = 1;
    int waiting_senders = 0;
    bool receiver_alive = true;
    std::shared_ptr<Doorbell> bell;
};
}  // namespace detail

enum class RecvStatus { Value, Empty, Closed };

template <typename T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!core_) return false;
        std::shared_ptr<Doorbell> bell;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) return false;
            core_->queue.push_back(std::move(value));
            bell = core_->bell;
        }
        core_->ready.notify_one();
        if (bell) bell->ring();
        return true;
    }
    // For a producer that must not run far ahead: waits until fewer than `limit` values are
    // queued or the receiver is gone (true; a send then tells which), or `timeout` passes
    // (false).
    bool wait_below(std::size_t limit, std::chrono::nanoseconds timeout) const {
        if (!core_) return true;
        std::unique_lock lock(core_->mutex);
        ++core_->waiting_senders;
        const bool ready = core_->taken.wait_for(
            lock, timeout, [&] { return core_->queue.size() < limit || !core_->receiver_alive; });
        --core_->waiting_senders;
        return ready;
    }
    void reset() {
        if (!core_) return;
        std::shared_ptr<Doorbell> bell;
        {
            std::lock_guard lock(core_->mutex);
            --core_->senders;
            bell = core_->bell;
        }
        core_->ready.notify_all();
        if (bell) bell->ring();
        core_.reset();
    }
    explicit operator bool() const { return core_ != nullptr; }

  private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Hangs the channel on `bell`: from now on each send and the close ring it, and it rings at
    // once when something is already waiting or the channel is closed.
    void ring_on_send(std::shared_ptr<Doorbell> bell) {
        bool now = false;
        {
            std::lock_guard lock(core_->mutex);
            core_->bell = bell;
            now = !core_->queue.empty() || core_->senders == 0;
        }
        if (now && bell) bell->ring();
    }
    RecvStatus try_recv(T& out) {
        std::lock_guard lock(core_->mutex);
        return pop(out);
    }
    // Waits until a value arrives, the channel closes or the timeout passes (then Empty).
    RecvStatus recv_for(T& out, std::chrono::nanoseconds timeout) {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait_for(lock, timeout,
                              [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop(out);
    }
    RecvStatus recv(T& out) {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop(out);
    }
    void reset() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            dropped.swap(core_->queue);
        }
        core_->taken.notify_all();
        core_.reset();
    }
    explicit operator bool() const { return core_ != nullptr; }

  private:
    RecvStatus pop(T& out) {
        if (!core_->queue.empty()) {
            out = std::move(core_->queue.front());
            core_->queue.pop_front();
            if (core_->waiting_senders > 0) core_->taken.notify_all();
            return RecvStatus::Value;
        }
        return core_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace meeting_audio
