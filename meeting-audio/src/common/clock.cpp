/*
 * Supplies the shared steady clock and the waits built on it. SteadyClock blocks on the doorbell
 * until it rings or the timeout passes. The base wait only checks the bell once and otherwise
 * sleeps the whole time.
 */
#include "meeting_audio/clock.h"

#include <thread>

#include "meeting_audio/channel.h"

namespace meeting_audio {
namespace {
class SteadyClock final : public Clock {
  public:
    std::chrono::nanoseconds now() override {
        return std::chrono::steady_clock::now().time_since_epoch();
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
    void wait(Doorbell& bell, std::chrono::nanoseconds at_most) override { bell.wait_for(at_most); }
};
}  // namespace

void Clock::wait(Doorbell& bell, std::chrono::nanoseconds at_most) {
    if (!bell.take()) sleep_for(at_most);
}

std::shared_ptr<Clock> system_clock() {
    // This function-local static is built once, on first call, and every caller shares that
    // instance.
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace meeting_audio
