// The program's timers on manual time for one test: they fire only when the test moves the time
// on, so a test about a fixed time runs the same on a fast machine and on a loaded one. Made
// before the code under test arms a timer; the Core's clock should not scale (speed 1), so the
// fixed times are the real ones. The wall time (the Core's clock) does not move with it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/program_timer.h"

namespace brisko::test {

class ManualTimers {
  public:
    // Moves the time on by `d`; the timers due by then fire.
    void move(std::chrono::nanoseconds d) {
        const std::size_t armed_before = time_.armed().size();
        time_.advance(std::chrono::duration_cast<ManualTime::duration>(d));
        moves_.emplace_back(armed_before, time_.now());
    }

    // Whether a timer has been armed to fall due `d` from now. A test waits for it before it
    // moves the time on, since a timer armed after the move would count from the new time.
    bool due_in(std::chrono::nanoseconds d) const {
        const auto due = time_.now() + std::chrono::duration_cast<ManualTime::duration>(d);
        const auto armed = time_.armed();
        return std::find(armed.begin(), armed.end(), due) != armed.end();
    }

    // Every timer armed so far, as the wait from the time it was armed to its due time, in the
    // order they were armed. Only the test moves the time, so a timer armed after a move counts
    // from it (one armed while the time moves may count from either side).
    std::vector<std::chrono::nanoseconds> waits() const {
        std::vector<std::chrono::nanoseconds> out;
        const auto armed = time_.armed();
        std::size_t move = 0;
        ManualTime::duration from = start_;
        for (std::size_t i = 0; i < armed.size(); ++i) {
            while (move < moves_.size() && moves_[move].first <= i) from = moves_[move++].second;
            out.push_back(armed[i] - from);
        }
        return out;
    }

  private:
    ManualTime time_;
    const ManualTime::duration start_ = time_.now();
    // Each move: how many timers had been armed before it, and the time it moved to.
    std::vector<std::pair<std::size_t, ManualTime::duration>> moves_;
};

}  // namespace brisko::test
