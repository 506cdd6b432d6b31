// The wall time (Unix milliseconds, for tokens, timestamps and what is shown as a date) and the
// length of the program's fixed times, both injectable: tests stop the wall time and may run the
// fixed times shorter. The timers themselves run on the program's timer time (program_timer.h).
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

}  // namespace brisko
