// The handle by which Core reaches a subsystem's state. The state is made on first use, once,
// whichever thread gets there first, so a Core that a test builds by hand has it as well as the one
// made at set-up; Core itself never needs the state's type.
#pragma once

#include <memory>
#include <mutex>

namespace brisko {

template <typename T>
class StateHandle {
  public:
    // Takes no Core lock, so it may be reached under any of them.
    T& get() {
        std::call_once(once_, [this] { state_ = std::make_shared<T>(); });
        return *state_;
    }

  private:
    std::once_flag once_;
    std::shared_ptr<T> state_;
};

}  // namespace brisko
