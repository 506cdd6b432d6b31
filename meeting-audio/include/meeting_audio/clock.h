// Time as the engine sees it, injectable so tests never sleep for real.
#pragma once

#include <chrono>
#include <memory>

namespace meeting_audio {

class Clock {
  public:
    virtual ~Clock() = default;
    // A monotonic instant.
    virtual std::chrono::nanoseconds now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The steady system clock with real sleeps; shared, never destroyed.
std::shared_ptr<Clock> system_clock();

}  // namespace meeting_audio
