// Secrets taken out of text that is about to be shown or logged.
#include "base/text.h"

#include <gtest/gtest.h>

namespace brisko::text {
namespace {

struct RedactCase {
    std::string name;
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
};

void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.name; }

std::vector<RedactCase> redact_cases() {
    return {
        {"none_present", "invalid_grant", {"rt-1", "code-9"}, "invalid_grant"},
        {"one", "bad token rt-1 here", {"rt-1"}, "bad token [redacted] here"},
        {"every_occurrence", "rt-1,rt-1;rt-1", {"rt-1"}, "[redacted],[redacted];[redacted]"},
        {"several_secrets",
         "code=c-7&code_verifier=v-8&refresh_token=rt-1",
         {"rt-1", "c-7", "v-8"},
         "code=[redacted]&code_verifier=[redacted]&refresh_token=[redacted]"},
        // A secret holding another is taken whole, not left half visible.
        {"longer_wins", "x abcdef y", {"abc", "abcdef"}, "x [redacted] y"},
        // Overlapping from different starts: the first from the left is taken whole.
        {"overlap", "abcd", {"bcd", "ab"}, "[redacted]cd"},
        // The replacement itself is never searched again.
        {"not_inside_replacement", "zz", {"zz", "e"}, "[redacted]"},
        {"empty_secret_ignored", "abc", {"", "b"}, "a[redacted]c"},
        {"no_secrets", "abc", {}, "abc"},
        {"empty_text", "", {"rt-1"}, ""},
        {"whole_text", "rt-1", {"rt-1"}, "[redacted]"},
        {"utf8_kept", "é rt-1 é", {"rt-1"}, "é [redacted] é"},
    };
}

class RedactSecrets : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactSecrets, ReplacesEachSecretWithTheMarker) {
    const auto& c = GetParam();
    EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, RedactSecrets, ::testing::ValuesIn(redact_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brisko::text
