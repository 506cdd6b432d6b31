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
// How often a fade that is due looks again whether a notice slow to draw is on screen yet.
inline constexpr std::chrono::milliseconds kNoticeDrawnCheck{100};

class NoticeCycle {
  public:
    // Runs `fn` once after `delay` (a fixed time, before scaling).
    using Timer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

    // `on_screen`: whether the notice shows now (its window shows only once its page has drawn);
    // true when there is nothing to wait for.
    NoticeCycle(
        Timer after, std::function<void()> emit_hide, std::function<void()> hide_window,
        std::function<bool()> on_screen = [] { return true; })
        : after_(std::move(after)),
          emit_hide_(std::move(emit_hide)),
          hide_window_(std::move(hide_window)),
          on_screen_(std::move(on_screen)) {}

    // A new notice: first of all, whether or not it can be shown, so older hides stand down.
    std::uint64_t shown() { return generation_.fetch_add(1) + 1; }
    std::uint64_t generation() const { return generation_.load(); }

    // The hide of whatever notice is current now: the page fades out after 2.5 s and the window
    // hides 0.3 s later, each step only while no newer notice came. A notice that isn't on screen
    // yet when its fade is due (a page slow to draw) gets its 2.5 s once it shows.
    void schedule_hide() { fade_after(generation_.load(), kNoticeFadeAfter); }

  private:
    void fade_after(std::uint64_t g, std::chrono::milliseconds delay) {
        after_(delay, [this, g] {
            if (generation_.load() != g) return;
            if (!on_screen_()) {
                wait_on_screen(g);
                return;
            }
            emit_hide_();
            after_(kNoticeHideAfterFade, [this, g] {
                if (generation_.load() != g) return;
                hide_window_();
            });
        });
    }
    void wait_on_screen(std::uint64_t g) {
        after_(kNoticeDrawnCheck, [this, g] {
            if (generation_.load() != g) return;
            if (on_screen_()) {
                fade_after(g, kNoticeFadeAfter);
            } else {
                wait_on_screen(g);
            }
        });
    }

    Timer after_;
    std::function<void()> emit_hide_;
    std::function<void()> hide_window_;
    std::function<bool()> on_screen_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace brisko
