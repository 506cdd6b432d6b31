// Refused page commands in the log: one line a name a minute with the count held back, names cut
// short, and a bounded memory of names whatever a page sends.
#include "context/refused_calls.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace brisko {
namespace {

using namespace std::chrono_literals;
using Clock = RefusedCallLog::Clock;

TEST(RefusedCallLog, OneLineANameAMinuteWithTheCountHeldBack) {
    struct Step {
        std::chrono::seconds at;
        std::string command;
        std::optional<std::uint64_t> logged;  // the line's held-back count; none: not logged
    };
    const std::vector<Step> steps = {
        {0s, "sign_in", 0},
        {1s, "sign_in", std::nullopt},
        {2s, "sign_in", std::nullopt},
        {3s, "other", 0},
        {59s, "sign_in", std::nullopt},
        {60s, "sign_in", 3},
        {61s, "sign_in", std::nullopt},
        {200s, "sign_in", 1},
        {200s, "other", 0},
    };
    RefusedCallLog log;
    const auto start = Clock::now();
    for (const auto& step : steps) {
        auto line = log.note(step.command, start + step.at);
        ASSERT_EQ(line.has_value(), step.logged.has_value())
            << step.command << " at " << step.at.count();
        if (line) {
            EXPECT_EQ(line->command, step.command);
            EXPECT_EQ(line->held_back, *step.logged) << step.command << " at " << step.at.count();
        }
    }
}

TEST(RefusedCallLog, NamesAreCutShortAndMadeText) {
    std::string replacements;
    for (int i = 0; i < 40; ++i) replacements += "\uFFFD";
    struct Case {
        std::string command;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {std::string(1 << 20, 'a'), std::string(40, 'a') + "…"},
        {std::string(40, 'b'), std::string(40, 'b')},
        {std::string(39, 'c') + "é" + "tail", std::string(39, 'c') + "é…"},
        {"bad\xff\xfe", "bad\uFFFD\uFFFD"},
        {std::string(200, '\xff'), replacements + "…"},
    };
    for (const auto& c : cases) {
        RefusedCallLog log;
        auto line = log.note(c.command, Clock::now());
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->command, c.logged);
    }
    // The logger escapes what is left, so a name can't start a line of its own.
    RefusedCallLog log;
    auto line = log.note("x\n2026-01-01T00:00:00Z  INFO forged", Clock::now());
    ASSERT_TRUE(line.has_value());
    const auto text = log::format_line(0, log::Level::Info, "t", "refused a page command",
                                       {{"command", line->command}}, false);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(RefusedCallLog, ManyNamesShareOneLineBeyondTheLimit) {
    RefusedCallLog log;
    const auto now = Clock::now();
    std::size_t lines = 0;
    for (int i = 0; i < 10'000; ++i) {
        if (auto line = log.note("cmd" + std::to_string(i), now)) {
            ++lines;
            EXPECT_EQ(line->held_back, 0u);
        }
    }
    // The first names each get their line; all others share one, and are counted under it.
    EXPECT_EQ(lines, RefusedCallLog::kNames + 1);
    auto later = log.note("cmd-late", now + 61s);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->command, "cmd-late");  // the old names' minute is over: room again
    EXPECT_EQ(later->held_back, 0u);
}

}  // namespace
}  // namespace brisko
