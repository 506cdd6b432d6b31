// An agent's text as the tray shows it, against the table of cases the pages' copy of the same
// rules is checked against, so the two can't drift apart.
#include "base/agent_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace brisko {
namespace {

TEST(AgentText, EveryCharacterShowsAsTheSharedTableSays) {
    std::ifstream file(BRISKO_AGENT_TEXT_CASES);
    ASSERT_TRUE(file) << BRISKO_AGENT_TEXT_CASES;
    std::stringstream text;
    text << file.rdbuf();
    const auto cases = nlohmann::json::parse(text.str());
    ASSERT_GT(cases.size(), 20u);
    for (const auto& c : cases) {
        const auto why = c.at("why").get<std::string>();
        const auto input = c.at("text").get<std::string>();
        const auto shown = c.at("shown").get<std::string>();
        EXPECT_EQ(visible_text(input), shown) << why;
        EXPECT_EQ(isolated_text(input), "\u2068" + shown + "\u2069") << why;
    }
}

// Bytes that are not UTF-8 can't reach the pages (their text comes as JSON); the tray marks them.
TEST(AgentText, BytesThatAreNotUtf8ShowAsAnEscape) {
    EXPECT_EQ(visible_text("a\xFF"
                           "b\xE2\x80"),
              "a\u27E8U+FFFD\u27E9b\u27E8U+FFFD\u27E9");
    EXPECT_EQ(visible_text("\xC3\xA9\xCC"), "\u00E9\u27E8U+FFFD\u27E9");
}

}  // namespace
}  // namespace brisko
