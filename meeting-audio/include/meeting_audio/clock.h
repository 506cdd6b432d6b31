// Time as the engine sees it, injectable so tests never sleep for real.
#pragma once

#include <chrono>
#include <memory>

namespace meeting_audio {

class Doorbell;

class Clock {
  public:
    virtual ~Clock() = default;
    // A monotonic instant.
    virtual std::chrono::nanoseconds now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
    // Waits until `bell` rings, for at most `at_most`. A clock whose time moves only by hand
    // sleeps the whole time unless it has rung already.
    virtual void wait(Doorbell& bell, std::chrono::nanoseconds at_most);
};

// The steady system clock with real sleeps; shared, never destroyed.
std::shared_ptr<Clock> system_clock();

}  // namespace meeting_audio
