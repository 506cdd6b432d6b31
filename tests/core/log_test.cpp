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
        auto f = filter_from_env(c.value);
        EXPECT_EQ(f.enabled(c.level, c.target), c.shown)
            << "value=" << (c.value ? c.value : "(unset)") << " target=" << c.target;
    }
}

TEST(LogFilter, ColourSwitch) {
    EXPECT_TRUE(colour_from_env(nullptr));
    EXPECT_TRUE(colour_from_env(""));
    EXPECT_FALSE(colour_from_env("0"));
    EXPECT_FALSE(colour_from_env("1"));
}

TEST(LogLine, TimeLevelTargetMessageFields) {
    auto line = format_line(1'700'000'000'123'456, Level::Info, "brisko_desktop_lib::config",
                            "removed old grants", {{"dropped", 3}, {"why", "a \"b\""}}, false);
    EXPECT_EQ(line,
              "2023-11-14T22:13:20.123456Z  INFO brisko_desktop_lib::config: removed old grants "
              "dropped=3 why=\"a \\\"b\\\"\"");
    auto coloured = format_line(0, Level::Warn, "t", "m", {}, true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace brisko::log
