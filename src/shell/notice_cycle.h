// The notice's show and hide cycle: a process-wide generation counter decides which scheduled
// hide still applies. Kept apart from GTK so a test can drive its timers by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace brisko {

inline constexpr std::chrono::milliseconds kNoticeFadeAfter{2500};
inline constexpr std::chrono::milliseconds kNoticeHideAfterFade{300};

class NoticeCycle {
  public:
    // Runs `fn` once after `delay` (a fixed time, before scaling).
    using Timer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

    NoticeCycle(Timer after, std::function<void()> emit_hide, std::function<void()> hide_window)
        : after_(std::move(after)),
          emit_hide_(std::move(emit_hide)),
          hide_window_(std::move(hide_window)) {}

    // A new notice: first of all, whether or not it can be shown, so older hides stand down.
    std::uint64_t shown() { return generation_.fetch_add(1) + 1; }
    std::uint64_t generation() const { return generation_.load(); }

    // The hide of whatever notice is current now: the page fades out after 2.5 s and the window
    // hides 0.3 s later, each step only while no newer notice came.
    void schedule_hide() {
        const std::uint64_t g = generation_.load();
        after_(kNoticeFadeAfter, [this, g] {
            if (generation_.load() != g) return;
            emit_hide_();
            after_(kNoticeHideAfterFade, [this, g] {
                if (generation_.load() != g) return;
                hide_window_();
            });
        });
    }

  private:
    Timer after_;
    std::function<void()> emit_hide_;
    std::function<void()> hide_window_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace brisko
