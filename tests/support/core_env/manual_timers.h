// The program's timers on manual time for one test: they fire only when the test moves the time
// on, so a test about a fixed time runs the same on a fast machine and on a loaded one. Made
// before the code under test arms a timer; the Core's clock should not scale (speed 1), so the
// fixed times are the real ones. The wall time (the Core's clock) does not move with it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/program_timer.h"

namespace brisko::test {

class ManualTimers {
  public:
    // Moves the time on by `d`; the timers due by then fire.
    void move(std::chrono::nanoseconds d) {
        std::lock_guard g(mutex_);
        const auto armed = time_.armed().size();
        time_.advance(std::chrono::duration_cast<ManualTime::duration>(d));
        moves_.push_back({armed, time_.now()});
    }

    // Whether a timer has been armed to fall due `d` from now. A test waits for it before it
    // moves the time on, since a timer armed after the move would count from the new time.
    bool due_in(std::chrono::nanoseconds d) const {
        const auto due = time_.now() + std::chrono::duration_cast<ManualTime::duration>(d);
        const auto armed = time_.armed();
        return std::find(armed.begin(), armed.end(), due) != armed.end();
    }

    // The timers not yet due, as how long each has still to run, in the order they were armed.
    // While the time stands still, a timer armed since the last move shows its whole length.
    std::vector<std::chrono::nanoseconds> pending() const {
        std::vector<std::chrono::nanoseconds> out;
        const auto now = time_.now();
        for (const auto due : time_.armed())
            if (due > now) out.push_back(due - now);
        return out;
    }

    // The waits armed so far, in the order they were armed: each one from the time it was armed
    // to the time it falls due. The time stands still between two moves, so a timer was armed at
    // the time the move before it reached; exact in a test that moves the time only while the
    // program waits.
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard g(mutex_);
        const auto due = time_.armed();
        std::vector<std::chrono::nanoseconds> out;
        auto armed_at = start_;
        std::size_t next = 0;
        for (std::size_t i = 0; i < due.size(); ++i) {
            for (; next < moves_.size() && moves_[next].armed_before <= i; ++next)
                armed_at = moves_[next].reached;
            out.push_back(due[i] - armed_at);
        }
        return out;
    }

  private:
    struct Move {
        std::size_t armed_before;  // timers armed before the move
        ManualTime::duration reached;
    };
    ManualTime time_;
    ManualTime::duration start_ = time_.now();
    mutable std::mutex mutex_;
    std::vector<Move> moves_;
};

}  // namespace brisko::test
