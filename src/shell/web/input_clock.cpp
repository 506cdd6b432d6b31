#include "shell/web/input_clock.h"

#include <cstdlib>
#include <limits>

#include "core/log.h"

namespace brisko {
namespace {

constexpr const char* kInputClockLog = "brisko_desktop_lib::windows";

// Longer than any first event is handled late; beyond it the display's clock isn't this computer's.
constexpr std::int64_t kMostFirstInputLatenessMs = 60'000;

// Below this the pages' rests and quiet times (hundreds of milliseconds) don't notice; an event
// the engine took a little late is dated a little late, as ever.
constexpr std::int64_t kLeastInputSkewMs = 50;

std::int64_t wall_lead_us_now() { return g_get_real_time() - g_get_monotonic_time(); }

// Where an event the engine dates from its own time keeps that time; none for other events.
guint32* input_time_of(GdkEvent* event) {
    switch (event->type) {
        case GDK_MOTION_NOTIFY:
            return &event->motion.time;
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
            return &event->button.time;
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE:
            return &event->key.time;
        case GDK_ENTER_NOTIFY:
        case GDK_LEAVE_NOTIFY:
            return &event->crossing.time;
        case GDK_SCROLL:
            return &event->scroll.time;
        case GDK_TOUCH_BEGIN:
        case GDK_TOUCH_UPDATE:
        case GDK_TOUCH_END:
        case GDK_TOUCH_CANCEL:
            return &event->touch.time;
        default:
            return nullptr;
    }
}

// One program, one engine: its first dated event, and the event whose time is lent out.
std::optional<InputClockAnchor> first_input;
GdkEvent* lent_event = nullptr;
guint32 lent_event_time = 0;
std::int64_t told_input_skew_ms = 0;

gboolean on_dated_input(GtkWidget*, GdkEvent* event, gpointer correct) {
    guint32* const time_of_event = input_time_of(event);
    if (time_of_event == nullptr || *time_of_event == GDK_CURRENT_TIME) return FALSE;
    const guint32 time = *time_of_event;
    if (!first_input) {
        const auto handled = static_cast<guint32>(g_get_monotonic_time() / 1000);
        first_input = input_clock_anchor(wall_lead_us_now(), time, handled);
        return FALSE;
    }
    if (!correct) return FALSE;
    const std::int64_t lead = wall_lead_us_now();
    const std::int64_t skew = input_clock_skew_ms(*first_input, lead);
    if (std::llabs(skew - told_input_skew_ms) >= kLeastInputSkewMs) {
        told_input_skew_ms = skew;
        log::info(kInputClockLog,
                  "the pages would read input times off from the events' own (the wall "
                  "clock was set, or the first input was handled late); they are kept to "
                  "the events' own",
                  {{"off_ms", std::to_string(skew)}});
    }
    const auto fixed = true_input_time(*first_input, lead, time);
    if (!fixed) return FALSE;
    lent_event = event;
    lent_event_time = time;
    *time_of_event = *fixed;
    return FALSE;
}

void give_back_input_time(GtkWidget*, GdkEvent* event, gpointer) {
    if (event != lent_event) return;
    *input_time_of(event) = lent_event_time;
    lent_event = nullptr;
}

}  // namespace

InputClockAnchor input_clock_anchor(std::int64_t wall_lead_us, std::uint32_t time_ms,
                                    std::uint32_t handled_ms) {
    // The display's clock is the monotonic one in milliseconds, both wrapping at 32 bits.
    const auto late = static_cast<std::int32_t>(handled_ms - time_ms);
    const bool ours = late >= 0 && late <= kMostFirstInputLatenessMs;
    return InputClockAnchor{wall_lead_us, time_ms, ours ? late : 0};
}

std::int64_t input_clock_skew_ms(const InputClockAnchor& anchor, std::int64_t wall_lead_now_us) {
    return (anchor.wall_lead_us - wall_lead_now_us) / 1000 + anchor.handled_after_ms;
}

std::optional<std::uint32_t> true_input_time(const InputClockAnchor& anchor,
                                             std::int64_t wall_lead_now_us, std::uint32_t time_ms) {
    const std::int64_t skew = input_clock_skew_ms(anchor, wall_lead_now_us);
    if (std::llabs(skew) < kLeastInputSkewMs) return std::nullopt;
    // The engine counts on from the first event's time as an unsigned difference.
    if (time_ms < anchor.first_time_ms) return std::nullopt;
    const std::int64_t fixed = static_cast<std::int64_t>(time_ms) - skew;
    if (fixed < anchor.first_time_ms || fixed > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(fixed);
}

void keep_input_clock(WebKitWebView* view, bool correct) {
    g_signal_connect(view, "event", G_CALLBACK(&on_dated_input), GINT_TO_POINTER(correct ? 1 : 0));
    if (correct) g_signal_connect(view, "event-after", G_CALLBACK(&give_back_input_time), nullptr);
}

}  // namespace brisko
