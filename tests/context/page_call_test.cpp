// A page's call message: every fault is one clear error.
#include "context/page_call.h"

#include <gtest/gtest.h>

#include <vector>

namespace brisko {
namespace {

TEST(PageCall, ReadsTheCommandAndItsArguments) {
    auto call = parse_page_call(R"({"cmd":"add_folder","args":{"path":"/tmp","n":[1,2]}})");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->command, "add_folder");
    EXPECT_EQ(call->args, nlohmann::json({{"path", "/tmp"}, {"n", {1, 2}}}));
    // A missing "args" key and "args":null both have to yield an empty object, not null.
    for (const char* absent : {R"({"cmd":"app_state"})", R"({"cmd":"app_state","args":null})"}) {
        auto c = parse_page_call(absent);
        ASSERT_TRUE(c.has_value()) << absent;
        EXPECT_EQ(c->args, nlohmann::json::object()) << absent;
    }
}

TEST(PageCall, RefusesEachFaultWithItsText) {
    // A hundred nested arrays under "a" must exceed the parser's depth limit, since the expected
    // error is the nesting one.
    const std::string deep =
        R"({"cmd":"x","args":{"a":)" + std::string(100, '[') + std::string(100, ']') + "}}";
    // The string alone is kMaxPageCallBytes long, so with its JSON wrapper the message goes over
    // the limit by the wrapper's length.
    const std::string big =
        R"({"cmd":"x","args":{"a":")" + std::string(kMaxPageCallBytes, 'a') + "\"}}";
    struct Case {
        std::string message;
        const char* error;
    };
    const std::vector<Case> cases{
        {"", "the command's arguments aren't valid JSON"},
        {R"({"cmd":"x","args":{)", "the command's arguments aren't valid JSON"},
        {R"({"cmd":"x"} trailing)", "the command's arguments aren't valid JSON"},
        {deep, "the command's arguments are nested too deeply"},
        {big, "the command's arguments are larger than 1 MiB"},
        {R"([1,2])", "the call names no command"},
        {R"({"args":{}})", "the call names no command"},
        {R"({"cmd":7})", "the call names no command"},
        {R"({"cmd":""})", "the call names no command"},
        {R"({"cmd":"x","args":[1]})", "the command's arguments must be a JSON object"},
        {R"({"cmd":"x","args":"{}"})", "the command's arguments must be a JSON object"},
        {R"({"cmd":"x","args":3})", "the command's arguments must be a JSON object"},
    };
    for (const Case& c : cases) {
        auto call = parse_page_call(c.message);
        // The message is cut to 60 characters because the big case is over a MiB long.
        ASSERT_FALSE(call.has_value()) << c.message.substr(0, 60);
        EXPECT_EQ(call.error(), c.error) << c.message.substr(0, 60);
    }
}

TEST(PageCall, TakesArgumentsUpToTheLimit) {
    const std::string head = R"({"cmd":"x","args":{"a":")";
    const std::string tail = "\"}}";
    // The head is 24 bytes and the tail 3, so the padding is kMaxPageCallBytes − 27 and the total
    // is exactly the limit. That the call still parses shows the limit is inclusive.
    const std::string exact =
        head + std::string(kMaxPageCallBytes - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(exact.size(), kMaxPageCallBytes);
    EXPECT_TRUE(parse_page_call(exact).has_value());
}

}  // namespace
}  // namespace brisko
