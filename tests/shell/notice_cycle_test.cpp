// Notice timelines: a scaled test clock drives the cycle's timers by hand, and the test reads
// what the page and the window saw, and when.
#include "shell/notice_cycle.h"

#include <gtest/gtest.h>

#include <map>

#include "test_clock.h"

namespace brisko {
namespace {

using namespace std::chrono_literals;

// Timers on a virtual time line: each fixed time goes through the test clock's scaling.
struct Timeline {
    explicit Timeline(double speed) : clock(speed) {}
    test::TestClock clock;
    std::chrono::nanoseconds now{0};
    std::multimap<std::chrono::nanoseconds, std::function<void()>> due;
    std::vector<std::string> seen;  // "<ms> fade" / "<ms> hide", in scaled-back milliseconds
    bool on_screen = true;

    NoticeCycle cycle{[this](std::chrono::milliseconds d, std::function<void()> fn) {
                          due.emplace(now + clock.scaled(d), fn);
                      },
                      [this] { seen.push_back(stamp() + " fade"); },
                      [this] { seen.push_back(stamp() + " hide"); }, [this] { return on_screen; }};

    std::string stamp() const {
        return std::to_string(static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(now).count() * clock.speed() /
            1000));
    }
    // Moves time on by `d` of the app's own time, firing what falls due.
    void advance(std::chrono::milliseconds d) {
        const auto end = now + clock.scaled(d);
        while (!due.empty() && due.begin()->first <= end) {
            auto [at, fn] = *due.begin();
            due.erase(due.begin());
            now = at;
            fn();
        }
        now = end;
    }
};

TEST(NoticeCycle, Timelines) {
    struct Step {
        std::chrono::milliseconds wait;
        char action;  // 's' show, 'h' schedule the hide, 'w' not drawn yet, 'd' drawn, '.' nothing
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> seen;
    };
    const std::vector<Case> cases = {
        {"one notice", {{0ms, 's'}, {0ms, 'h'}, {5000ms, '.'}}, {"2500 fade", "2800 hide"}},
        {"a newer notice cancels the hide",
         {{0ms, 's'}, {0ms, 'h'}, {1000ms, 's'}, {5000ms, '.'}},
         {}},
        {"a notice between fade and hide keeps the window",
         {{0ms, 's'}, {0ms, 'h'}, {2600ms, 's'}, {5000ms, '.'}},
         {"2500 fade"}},
        {"one hide covers the last of several notices",
         {{0ms, 's'}, {500ms, 's'}, {0ms, 'h'}, {5000ms, '.'}},
         {"3000 fade", "3300 hide"}},
        {"two hides with no notice between both act",
         {{0ms, 's'}, {0ms, 'h'}, {100ms, 'h'}, {5000ms, '.'}},
         {"2500 fade", "2600 fade", "2800 hide", "2900 hide"}},
        {"a hide scheduled before the notice is not the notice's",
         {{0ms, 'h'}, {100ms, 's'}, {5000ms, '.'}},
         {}},
        {"a notice drawn late is on screen for its whole time",
         {{0ms, 's'}, {0ms, 'w'}, {0ms, 'h'}, {3950ms, 'd'}, {5000ms, '.'}},
         {"6500 fade", "6800 hide"}},
        {"a newer notice cancels a hide that waits for the drawing",
         {{0ms, 's'}, {0ms, 'w'}, {0ms, 'h'}, {3000ms, 's'}, {0ms, 'd'}, {5000ms, '.'}},
         {}},
    };
    for (const auto& c : cases) {
        Timeline t(50);
        for (const auto& step : c.steps) {
            t.advance(step.wait);
            if (step.action == 's') t.cycle.shown();
            if (step.action == 'h') t.cycle.schedule_hide();
            if (step.action == 'w') t.on_screen = false;
            if (step.action == 'd') t.on_screen = true;
        }
        EXPECT_EQ(t.seen, c.seen) << c.name;
    }
}

TEST(NoticeCycle, TheGenerationCountsEveryNotice) {
    Timeline t(1);
    EXPECT_EQ(t.cycle.generation(), 0u);
    EXPECT_EQ(t.cycle.shown(), 1u);
    EXPECT_EQ(t.cycle.shown(), 2u);
    EXPECT_EQ(t.cycle.generation(), 2u);
}

}  // namespace
}  // namespace brisko
