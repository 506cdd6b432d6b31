// Member access for outside JSON: a member is there with the asked type, or it is not there.
#include "base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisko {
namespace {

using nlohmann::json;

TEST(JsonMember, TypedOrAbsent) {
    const json doc = json::parse(R"({"s":"text","b":false,"i":-7,"u":18446744073709551615,
        "f":1.5,"n":null,"o":{"inner":"x"}})");
    struct Case {
        const char* key;
        bool present;
        std::optional<std::string> text;
        std::optional<bool> flag;
        std::optional<std::int64_t> number;
    };
    const Case cases[] = {
        {"s", true, "text", std::nullopt, std::nullopt},
        {"b", true, std::nullopt, false, std::nullopt},
        {"i", true, std::nullopt, std::nullopt, -7},
        {"u", true, std::nullopt, std::nullopt, std::nullopt},  // past the signed 64-bit range
        {"f", true, std::nullopt, std::nullopt, std::nullopt},
        {"n", true, std::nullopt, std::nullopt, std::nullopt},
        {"o", true, std::nullopt, std::nullopt, std::nullopt},
        {"missing", false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_member(doc, c.key) != nullptr, c.present) << c.key;
        EXPECT_EQ(string_member(doc, c.key), c.text) << c.key;
        EXPECT_EQ(bool_member(doc, c.key), c.flag) << c.key;
        EXPECT_EQ(i64_member(doc, c.key), c.number) << c.key;
    }
}

TEST(JsonMember, NotAnObjectOrNoParentHasNoMembers) {
    const json doc = json::parse(R"({"o":{"inner":"x"},"a":["inner"],"t":"inner"})");
    EXPECT_EQ(string_member(json_member(doc, "o"), "inner"), "x");
    EXPECT_EQ(json_member(json_member(doc, "a"), "inner"), nullptr);
    EXPECT_EQ(json_member(json_member(doc, "t"), "inner"), nullptr);
    EXPECT_EQ(string_member(json_member(doc, "missing"), "inner"), std::nullopt);
    EXPECT_EQ(json_member(json::parse("[1]"), "0"), nullptr);
    EXPECT_EQ(bool_member(static_cast<const json*>(nullptr), "x"), std::nullopt);
}

}  // namespace
}  // namespace brisko
