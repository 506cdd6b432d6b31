// The timers of the program's fixed times: every wait of a fixed length (a back-off, a tick, a
// time limit the program keeps itself) runs on one of them. They run on the steady clock, unless a
// test has put the program on manual time: then they fire only when the test moves that time on,
// so a test about a fixed time does not depend on how fast the machine is.
//
// Timer time is not the wall time. The wall time (`Clock`, core/clock.h) dates things: token
// expiry, timestamps, what the service is told; a test stops it or sets it. Timer time
// (`ProgramClock`) only measures waits and how long ago something happened in this run (when an
// app was last seen on the microphone, when a connection opened). Code that needs both keeps them
// apart: the device session checks its token's expiry on the wall time and its ping and silence
// on timer time. The net layer's limits on a peer's answer stay on the steady clock; the program
// hands them their length.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace brisko {

class ManualTime;

namespace program_time_detail {
inline std::atomic<ManualTime*> manual{nullptr};
}  // namespace program_time_detail

// Time that moves only when told to; while one is installed, the program's timers follow it.
class ManualTime {
  public:
    using duration = std::chrono::steady_clock::duration;

    // Starts where the steady clock is, so timers armed before stay in the past or future alike.
    ManualTime() : now_(std::chrono::steady_clock::now().time_since_epoch().count()) {
        program_time_detail::manual.store(this);
    }
    ~ManualTime() { program_time_detail::manual.store(nullptr); }
    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;

    duration now() const { return duration(now_.load()); }
    void advance(duration d) { now_ += d.count(); }

    // When each timer armed so far falls due, in the order they were armed.
    std::vector<duration> armed() const {
        std::lock_guard g(mutex_);
        return armed_;
    }
    void record_armed(duration due) {
        std::lock_guard g(mutex_);
        armed_.push_back(due);
    }

  private:
    std::atomic<duration::rep> now_;
    mutable std::mutex mutex_;
    std::vector<duration> armed_;
};

// The steady clock, or the installed manual time.
struct ProgramClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ProgramClock, duration>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        if (const ManualTime* m = program_time_detail::manual.load()) return time_point(m->now());
        return time_point(std::chrono::steady_clock::now().time_since_epoch());
    }
};

// On manual time the event loop looks at the clock again every millisecond instead of sleeping
// until the next timer is due: the time can move at any moment.
struct ProgramWaitTraits {
    static ProgramClock::duration to_wait_duration(const ProgramClock::duration& d) {
        if (program_time_detail::manual.load() == nullptr) return d;
        return std::min<ProgramClock::duration>(d, std::chrono::milliseconds(1));
    }
    static ProgramClock::duration to_wait_duration(const ProgramClock::time_point& t) {
        return to_wait_duration(t - ProgramClock::now());
    }
};

// A timer of the program's fixed times. Arming it tells the manual time, if any, when it falls
// due, so a test can wait until a timer is armed before it moves the time on.
class ProgramTimer : public boost::asio::basic_waitable_timer<ProgramClock, ProgramWaitTraits,
                                                              boost::asio::any_io_executor> {
    using Base = boost::asio::basic_waitable_timer<ProgramClock, ProgramWaitTraits,
                                                   boost::asio::any_io_executor>;

  public:
    template <typename Executor>
    explicit ProgramTimer(const Executor& ex) : Base(ex) {}
    template <typename Executor>
    ProgramTimer(const Executor& ex, const time_point& t) : Base(ex, t) {
        armed(t);
    }
    template <typename Executor>
    ProgramTimer(const Executor& ex, const duration& d) : Base(ex, d) {
        armed(expiry());
    }

    std::size_t expires_at(const time_point& t) {
        const auto n = Base::expires_at(t);
        armed(t);
        return n;
    }
    std::size_t expires_after(const duration& d) {
        const auto n = Base::expires_after(d);
        armed(expiry());
        return n;
    }

  private:
    static void armed(const time_point& t) {
        if (ManualTime* m = program_time_detail::manual.load())
            m->record_armed(t.time_since_epoch());
    }
};

}  // namespace brisko
