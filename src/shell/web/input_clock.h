// Input times that pages read right after the wall clock was set.
//
// The web engine dates an input event by the wall clock's reading at the first input event the
// program took, counted on by the event's own time (the display server's monotonic milliseconds);
// the page then reads that date against the wall clock of its own moment. Once the wall clock is
// set after that first event (the computer woke from sleep, a time sync stepped it), every event
// reaches every page that much too early or too late, for the rest of the program's life. The
// approval prompt counts a click or a key only after a rest and a quiet time reckoned from the
// events' own times: after a wake from sleep it would count none of them.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>

namespace brisko {

// What the engine took from the first dated input event: the wall clock's lead over the
// monotonic clock then, the event's own time, and how long after that time it was handled.
struct InputClockAnchor {
    std::int64_t wall_lead_us = 0;
    std::uint32_t first_time_ms = 0;
    std::int64_t handled_after_ms = 0;
};

// The anchor of a first event of `time_ms` handled at `handled_ms` of the monotonic clock (both
// 32-bit milliseconds). A display server on another computer (a forwarded X display) keeps a clock
// of its own: its events' times then tell nothing of how late the first was handled.
InputClockAnchor input_clock_anchor(std::int64_t wall_lead_us, std::uint32_t time_ms,
                                    std::uint32_t handled_ms);

// How far from an event's own time its page reads it: positive when later.
std::int64_t input_clock_skew_ms(const InputClockAnchor& anchor, std::int64_t wall_lead_now_us);

// The time to hand the engine in place of `time_ms` so that its page reads the event at its own
// moment, or nothing while the page reads it within a few tens of milliseconds anyway (or the
// engine's reckoning from the first event can't carry the time: before that event, past the
// 32-bit wrap).
std::optional<std::uint32_t> true_input_time(const InputClockAnchor& anchor,
                                             std::int64_t wall_lead_now_us, std::uint32_t time_ms);

// Follows the dated input events of `view` (every view: the engine's first one may come to any
// of them); when `correct` (the local pages), hands the engine each event with the time that
// reads right, and gives it back its own time once the view has handled it.
void keep_input_clock(WebKitWebView* view, bool correct);

}  // namespace brisko
