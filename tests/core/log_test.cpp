/*
 * Checks how the log filter is read from an environment value and when colour is on. It also
 * checks how one log line is formatted: time, level, target, message and key=value fields. Any
 * control character or invalid byte in outside text must be written as an escape.
 */
#include "core/log.h"

#include <gtest/gtest.h>

namespace brisko::log {
namespace {

TEST(LogFilter, FromEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* target;
        Level level;
        bool shown;
    };
    // Each case tests one target at one level. A directive with a target matches that target and
    // its "::" children only, never a longer name that shares its prefix
    // ("brisko_desktop_lib_other"). A bare target name ("brisko_meeting_audio") with no level
    // still shows that target's debug records.
    const Case cases[] = {
        // Unset: the program's own targets at info and above only.
        {nullptr, "brisko_desktop_lib::config", Level::Info, true},
        {nullptr, "brisko_desktop_lib", Level::Warn, true},
        {nullptr, "brisko_desktop_lib::config", Level::Debug, false},
        {nullptr, "brisko_meeting_audio::source::device", Level::Warn, false},
        {nullptr, "brisko_desktop_lib_other", Level::Info, false},
        // Valid directives.
        {"brisko_desktop_lib=debug", "brisko_desktop_lib::bridge", Level::Debug, true},
        {"warn,brisko_desktop_lib::config=trace", "other", Level::Warn, true},
        {"warn,brisko_desktop_lib::config=trace", "brisko_desktop_lib::config", Level::Trace, true},
        {"warn,brisko_desktop_lib::config=trace", "brisko_desktop_lib::bridge", Level::Info, false},
        {"brisko_meeting_audio", "brisko_meeting_audio::source::device", Level::Debug, true},
        // An empty value is a filter without directives.
        {"", "brisko_desktop_lib", Level::Error, false},
        // One bad directive among good ones: the default, not a partial filter.
        {"brisko_desktop_lib=debug,other=loud", "brisko_desktop_lib", Level::Debug, false},
        {"brisko_desktop_lib=debug,other=loud", "brisko_desktop_lib", Level::Info, true},
        {"brisko desktop", "brisko_desktop_lib", Level::Info, true},
        {"=info", "brisko_desktop_lib", Level::Debug, false},
        // Not valid text: the default.
        {"brisko_desktop_lib=debug\xff", "brisko_desktop_lib", Level::Debug, false},
    };
    for (const auto& c : cases) {
        // Each case builds its own filter, so no case depends on another's value.
        auto f = filter_from_env(c.value);
        EXPECT_EQ(f.enabled(c.level, c.target), c.shown)
            << "value=" << (c.value ? c.value : "(unset)") << " target=" << c.target;
    }
}

// Unset or empty leaves colour on. Any other value that is valid UTF-8, such as "0", turns it off.
// A value that is not valid UTF-8 counts as unset.
TEST(LogFilter, ColourSwitch) {
    EXPECT_TRUE(colour_from_env(nullptr));
    EXPECT_TRUE(colour_from_env(""));
    EXPECT_FALSE(colour_from_env("0"));
    EXPECT_FALSE(colour_from_env("1"));
    // Not text at all: as if unset.
    EXPECT_TRUE(colour_from_env("\xff"));
    EXPECT_TRUE(colour_from_env("1\xc3"));
    EXPECT_FALSE(colour_from_env("\xc3\xa9"));
}

TEST(LogLine, TimeLevelTargetMessageFields) {
    // The time is in microseconds since the epoch and prints in UTC with six fractional digits. A
    // number field prints bare; a text field prints in double quotes with its inner quotes
    // escaped.
    auto line = format_line(1'700'000'000'123'456, Level::Info, "brisko_desktop_lib::config",
                            "removed old grants", {{"dropped", 3}, {"why", "a \"b\""}}, false);
    EXPECT_EQ(line,
              "2023-11-14T22:13:20.123456Z  INFO brisko_desktop_lib::config: removed old grants "
              "dropped=3 why=\"a \\\"b\\\"\"");
    // Only checks that an ANSI escape sequence is present, not which colour it sets.
    auto coloured = format_line(0, Level::Warn, "t", "m", {}, true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

// Messages and field values carry outside text; no control character reaches the terminal raw.
TEST(LogLine, OutsideTextIsEscaped) {
    struct Case {
        const char* name;
        std::string message;
        std::string value;  // a quoted field value
        const char* expected_message;
        const char* expected_value;
    };
    const Case cases[] = {
        {"plain text stays", "device renamed", "Studio Mic", "device renamed", "\"Studio Mic\""},
        {"non-ASCII text stays", "caf\xc3\xa9", "\xe2\x82\xac \xf0\x9f\x8e\xa4", "caf\xc3\xa9",
         "\"\xe2\x82\xac \xf0\x9f\x8e\xa4\""},
        {"newline cannot fake a record", "x\n2023-11-14T22:13:20.000000Z ERROR fake: y", "a\nb",
         "x\\n2023-11-14T22:13:20.000000Z ERROR fake: y", "\"a\\nb\""},
        {"carriage return and tab", "a\rb\tc", "\r\t", "a\\rb\\tc", "\"\\r\\t\""},
        {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\x1b[31mred",
         "\\u{1b}[2J\\u{1b}]0;title\\u{07}", "\"\\u{1b}[31mred\""},
        {"other C0 codes and DEL", std::string("a\0b\x01\x08\x1f\x7f", 7), "\x0b\x0c",
         "a\\u{00}b\\u{01}\\u{08}\\u{1f}\\u{7f}", "\"\\u{0b}\\u{0c}\""},
        {"C1 codes as UTF-8",
         "\xc2\x9b"
         "31m",
         "\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0", "\\u{9b}31m", "\"\\u{80}\\u{85}\\u{9f}\xc2\xa0\""},
        {"bytes that are not UTF-8",
         "a\x9b"
         "b\xff",
         "\xc2", "a\\x9bb\\xff", "\"\\xc2\""},
        {"quotes and backslashes in values", "say \"hi\" \\o/", "\"q\" \\", "say \"hi\" \\o/",
         "\"\\\"q\\\" \\\\\""},
    };
    // At time 0, level Info and target "t", every line starts with this, so each case compares
    // only the escaped message and value.
    const std::string head = "1970-01-01T00:00:00.000000Z  INFO t: ";
    for (const auto& c : cases) {
        auto line = format_line(0, Level::Info, "t", c.message, {{"v", c.value}}, false);
        EXPECT_EQ(line, head + c.expected_message + " v=" + c.expected_value) << c.name;
    }
}

}  // namespace
}  // namespace brisko::log
