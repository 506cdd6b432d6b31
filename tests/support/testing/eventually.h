// Waiting for something another thread does: the test checks the observable state again and
// again instead of sleeping, and the time limit is real time kept only as a hang guard.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace brisko::test {

// True as soon as cond() holds; false when it still does not after `guard`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace brisko::test
