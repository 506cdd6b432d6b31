// Waiting for something another thread or process does: the test checks the observable state
// again and again instead of sleeping, and the time limit is real time kept only as a hang guard.
// The one poll loop of the tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace brisko::test {

// True as soon as cond() holds (the answer is the check that ended the wait: asking again could
// see a state that has moved on); false when it still does not after `guard`. `between` runs
// between two checks: a test with a main loop to turn turns it there.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds guard,
                       const std::function<void()>& between) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        between();
    }
    return true;
}

// The same, pausing `every` between two checks (longer for a check that costs a request or a
// file read).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds guard = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
    return eventually(cond, guard, [every] { std::this_thread::sleep_for(every); });
}

}  // namespace brisko::test
