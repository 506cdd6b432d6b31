#include "shell/web/input_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisko {
namespace {

// The first input came at 10 000 ms of the display's clock, handled 4 ms later, while the wall
// clock led the monotonic one by 1 000 s.
constexpr InputClockAnchor kFirst{1'000'000'000'000, 10'000, 4};

TEST(InputClock, EachEventIsHandedTheTimeItsPageReadsAsItsOwn) {
    struct Case {
        std::string name;
        std::int64_t lead_now_us;
        std::uint32_t time;
        std::optional<std::uint32_t> want;
    };
    const std::int64_t lead = kFirst.wall_lead_us;
    const Case cases[] = {
        // The engine's own reckoning is a few milliseconds late at most: left alone.
        {"the clock as it was", lead, 70'000, std::nullopt},
        {"a sync's small slew", lead + 30'000, 70'000, std::nullopt},
        // Set forward by a minute (a wake from sleep): the engine would date the event a minute
        // early, so it is handed a time a minute later, less the first event's lateness.
        {"set a minute forward", lead + 60'000'000, 70'000, 70'000 + 60'000 - 4},
        {"set forward, then the same back", lead, 70'000, std::nullopt},
        {"set 2 s back", lead - 2'000'000, 70'000, 70'000 - 2'000 - 4},
        // The engine counts on from the first event unsigned: nothing before it can be told.
        {"set back past the first event", lead - 65'000'000, 70'000, std::nullopt},
        {"an event dated before the first", lead + 60'000'000, 9'000, std::nullopt},
        {"past the 32-bit wrap", lead + 60'000'000, 4'294'960'000u, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(true_input_time(kFirst, c.lead_now_us, c.time), c.want);
    }
    // What the page then reads: the engine's date of the handed time, against the wall clock now.
    const std::int64_t now_lead = lead + 60'000'000;
    const auto handed = true_input_time(kFirst, now_lead, 70'000);
    ASSERT_TRUE(handed);
    const std::int64_t engine_wall_ms = kFirst.wall_lead_us / 1000 + kFirst.first_time_ms +
                                        kFirst.handled_after_ms + (*handed - kFirst.first_time_ms);
    EXPECT_EQ(engine_wall_ms - now_lead / 1000, 70'000);
}

// How late the first event was handled counts only where the display's clock is this computer's.
TEST(InputClock, TheFirstEventsLatenessIsTakenFromALocalDisplayOnly) {
    struct Case {
        std::string name;
        std::uint32_t time;
        std::uint32_t handled;
        std::int64_t want;
    };
    const Case cases[] = {
        {"handled at once", 10'000, 10'000, 0},
        {"handled 4 ms late", 10'000, 10'004, 4},
        {"handled late across the 32-bit wrap", 4'294'967'290u, 6, 12},
        {"handled 3 s late on a loaded start", 10'000, 13'000, 3'000},
        // A forwarded display's times run on a clock of their own.
        {"a display clock hours ahead", 50'000'000, 10'000, 0},
        {"a display clock days behind", 10'000, 400'000'000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto anchor = input_clock_anchor(7, c.time, c.handled);
        EXPECT_EQ(anchor.wall_lead_us, 7);
        EXPECT_EQ(anchor.first_time_ms, c.time);
        EXPECT_EQ(anchor.handled_after_ms, c.want);
    }
}

}  // namespace
}  // namespace brisko
