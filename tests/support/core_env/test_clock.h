// The clock of the tests: fixed times run `speed` times faster than real time, the wall time
// stands still unless a test moves it, and every fixed time the program asks to scale is
// recorded (the back-off waits show in it). Single fixed times can be given a real length of
// their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace brisko::test {

class TestClock final : public Clock {
  public:
    using Overrides = std::map<std::chrono::nanoseconds, std::chrono::nanoseconds>;
    static constexpr std::int64_t kStartMs = 1'750'000'000'000;

    explicit TestClock(double speed = 1, std::int64_t now_ms = kStartMs, Overrides overrides = {})
        : speed_(speed), now_ms_(now_ms), overrides_(std::move(overrides)) {}

    std::int64_t now_ms() const override { return now_ms_.load(); }
    std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const override {
        {
            std::lock_guard g(mutex_);
            asked_.push_back(d);
        }
        if (auto it = overrides_.find(d); it != overrides_.end()) return it->second;
        if (speed_ == 1) return d;
        return std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<double>(d.count()) / speed_));
    }

    void advance(std::chrono::seconds d) { now_ms_ += std::chrono::milliseconds(d).count(); }
    void set_now_ms(std::int64_t ms) { now_ms_ = ms; }
    double speed() const { return speed_; }

    // Every fixed time asked for so far, in order, before scaling.
    std::vector<std::chrono::nanoseconds> asked() const {
        std::lock_guard g(mutex_);
        return asked_;
    }

  private:
    double speed_;
    std::atomic<std::int64_t> now_ms_;
    Overrides overrides_;
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::nanoseconds> asked_;
};

}  // namespace brisko::test
