// Member access for outside JSON: a member is there with the asked type, or it is not there.
#include "base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brisko {
namespace {

using nlohmann::json;

// One document holds each JSON kind; a key's presence doesn't depend on its type, so null and the
// inner object are present although no typed accessor returns a value for them.
TEST(JsonMember, TypedOrAbsent) {
    // 18446744073709551615 is 2^64 - 1, which doesn't fit an int64, and 1.5 isn't an integer, so
    // i64_member gives nullopt for both.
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

// json_member also takes a parent pointer, so lookups chain; an array, a string or a missing
// (null) parent has no members, and "0" is not an index into an array.
TEST(JsonMember, NotAnObjectOrNoParentHasNoMembers) {
    const json doc = json::parse(R"({"o":{"inner":"x"},"a":["inner"],"t":"inner"})");
    EXPECT_EQ(string_member(json_member(doc, "o"), "inner"), "x");
    EXPECT_EQ(json_member(json_member(doc, "a"), "inner"), nullptr);
    EXPECT_EQ(json_member(json_member(doc, "t"), "inner"), nullptr);
    EXPECT_EQ(string_member(json_member(doc, "missing"), "inner"), std::nullopt);
    EXPECT_EQ(json_member(json::parse("[1]"), "0"), nullptr);
    // The cast picks the pointer overload for a null parent.
    EXPECT_EQ(bool_member(static_cast<const json*>(nullptr), "x"), std::nullopt);
}

// The one road for outside JSON: a value past the size or depth limit is refused before it is
// built, so nothing later recurses over it; a key given twice is refused or keeps its last value.
TEST(ReadJson, RefusesPastItsLimitsBeforeBuilding) {
    // arrays(3) gives "[[[]]]", three nested containers deep.
    const auto arrays = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // objects(2) gives {"a":{"a":1}}, two objects deep.
    const auto objects = [](std::size_t depth) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
        return s + "1" + std::string(depth, '}');
    };
    struct Case {
        std::string name;
        std::string text;
        JsonLimits limits;
        std::optional<JsonFault> fault;  // nullopt: read
    };
    // With refusal off, a key given twice keeps its last value, as the check below shows.
    const JsonLimits last_wins{.refuse_duplicate_keys = false};
    // "never closed" is too_deep rather than invalid because depth is refused before the end of
    // the text is reached; "[1, 2]" is exactly 6 bytes, and the trailing space alone takes it past
    // the limit; a scalar has depth 0, so max_depth 0 still reads it.
    const std::vector<Case> cases = {
        {"arrays at the depth limit", arrays(kMaxJsonDepth), {}, std::nullopt},
        {"arrays one past it", arrays(kMaxJsonDepth + 1), {}, JsonFault::too_deep},
        {"objects at the depth limit", objects(kMaxJsonDepth), {}, std::nullopt},
        {"objects one past it", objects(kMaxJsonDepth + 1), {}, JsonFault::too_deep},
        {"100 000 arrays deep", arrays(100'000), {}, JsonFault::too_deep},
        {"100 000 objects deep", objects(100'000), last_wins, JsonFault::too_deep},
        {"never closed", std::string(100'000, '['), {}, JsonFault::too_deep},
        {"a smaller depth", arrays(9), {.max_depth = 8}, JsonFault::too_deep},
        {"scalars have no depth", "\"text\"", {.max_depth = 0}, std::nullopt},
        {"at the size limit", "[1, 2]", {.max_bytes = 6}, std::nullopt},
        {"past the size limit", "[1, 2] ", {.max_bytes = 6}, JsonFault::too_large},
        {"a key twice", R"({"a":1,"b":{"a":2},"a":3})", {}, JsonFault::duplicate_key},
        {"a key twice, last wins", R"({"a":1,"a":3})", last_wins, std::nullopt},
        {"the same key in sibling objects", R"([{"a":1},{"a":2}])", {}, std::nullopt},
        {"not JSON", "{", {}, JsonFault::invalid},
        {"two values", "1 2", {}, JsonFault::invalid},
        {"empty", "", {}, JsonFault::invalid},
        {"bad UTF-8", "\"\xff\"", {}, JsonFault::invalid},
    };
    for (const auto& c : cases) {
        const auto read = read_json(c.text, c.limits);
        if (c.fault) {
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_EQ(read.error(), *c.fault) << c.name;
            // Each fault has a text for showing.
            EXPECT_FALSE(json_fault_text(*c.fault).empty()) << c.name;
        } else {
            EXPECT_TRUE(read.has_value()) << c.name;
        }
    }
    EXPECT_EQ(read_json(R"({"a":1,"a":3})", last_wins), json({{"a", 3}}));
    // parse_json_strict refuses past the depth limit too and gives nullopt.
    EXPECT_EQ(parse_json_strict(arrays(kMaxJsonDepth + 1)), std::nullopt);
}

// Left out instead of refused: only the member whose key came twice goes, at any depth and also
// inside arrays; the rest reads as it stands.
TEST(ReadJson, LeavesOutAMemberWhoseKeyCameTwice) {
    // With leave-out, every occurrence of the repeated key goes, not just the later ones:
    // {"a":1,"b":2,"a":3} reads as {"b":2}.
    const JsonLimits leave_out{.refuse_duplicate_keys = false, .leave_out_duplicate_keys = true};
    struct Case {
        std::string name;
        std::string text;
        json read;
    };
    // Keys are compared as plain text: an empty key repeats like any other, and keys holding "/"
    // or "~" get no special reading.
    const std::vector<Case> cases = {
        {"at the top", R"({"a":1,"b":2,"a":3})", {{"b", 2}}},
        {"three times", R"({"a":1,"a":2,"a":3,"b":0})", {{"b", 0}}},
        {"in an inner object",
         R"({"o":{"x":1,"y":2,"x":1},"z":[]})",
         {{"o", {{"y", 2}}}, {"z", json::array()}}},
        {"inside arrays",
         R"({"l":[0,{"a":1},[{"b":1,"c":2,"b":1}]]})",
         {{"l", json::array({0, {{"a", 1}}, json::array({{{"c", 2}}})})}}},
        {"a left-out member holding repeats itself", R"({"a":{"b":1,"b":2},"a":{"c":1,"c":2}})",
         json::object()},
        {"an empty key", R"({"":1,"":2,"k":""})", {{"k", ""}}},
        {"keys that look like paths",
         R"({"/a~1":{"0":1,"0":2},"/a~1":1,"b":{"~0":[1,{"":0}]}})",
         {{"b", {{"~0", json::array({1, {{"", 0}}})}}}}},
        {"the same key in sibling objects", R"([{"a":1},{"a":2}])",
         json::array({{{"a", 1}}, {{"a", 2}}})},
    };
    for (const auto& c : cases) {
        const auto read = read_json(c.text, leave_out);
        ASSERT_TRUE(read.has_value()) << c.name;
        EXPECT_EQ(*read, c.read) << c.name;
    }
    // The limits hold as ever.
    EXPECT_EQ(read_json(std::string(300, '[') + std::string(300, ']'), leave_out).error(),
              JsonFault::too_deep);
}

}  // namespace
}  // namespace brisko
