// Wall time and waiting time, injectable so tests can run fixed times scaled down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace brisko {

class Clock {
  public:
    virtual ~Clock() = default;
    // Unix time in milliseconds.
    virtual std::int64_t now_ms() const = 0;
    // How long to really wait for a fixed time of the program.
    virtual std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const = 0;

    std::int64_t now_secs() const {
        return now_ms() >= 0 ? now_ms() / 1000 : -((-now_ms() + 999) / 1000);
    }
};

class SystemClock final : public Clock {
  public:
    std::int64_t now_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const override { return d; }
};

// A clock that runs `speed` times faster than real time from a chosen start, and that a test can
// move forward. Waits are divided by the same factor, so the program's view stays consistent.
class ScaledClock final : public Clock {
  public:
    ScaledClock(double speed, std::int64_t start_ms)
        : speed_(speed), start_ms_(start_ms), origin_(std::chrono::steady_clock::now()) {}

    std::int64_t now_ms() const override {
        auto real = std::chrono::steady_clock::now() - origin_;
        auto ms =
            std::chrono::duration_cast<std::chrono::microseconds>(real).count() * speed_ / 1000.0;
        return start_ms_ + static_cast<std::int64_t>(ms) + offset_ms_.load();
    }
    std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const override {
        return std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<double>(d.count()) / speed_));
    }
    void advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }

  private:
    double speed_;
    std::int64_t start_ms_;
    std::chrono::steady_clock::time_point origin_;
    std::atomic<std::int64_t> offset_ms_{0};
};

}  // namespace brisko
