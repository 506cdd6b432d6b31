// Secrets taken out of text that is about to be shown or logged; ASCII trimming and
// percent-decoding as the parsers that share them expect.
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

// ASCII white space by default; a format with a narrower set (the log filter's spaces and tabs)
// keeps everything else. Unicode white space is never taken.
TEST(TrimAscii, TakesOnlyTheGivenCharactersFromBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view chars;
        std::string_view expected;
    };
    const Case cases[] = {
        {" \t\r\n\f\vtoken\n", ascii_space, "token"},
        {"a b", ascii_space, "a b"},
        {" \n\t ", ascii_space, ""},
        {"", ascii_space, ""},
        {"\xc2\xa0x\xc2\xa0", ascii_space, "\xc2\xa0x\xc2\xa0"},
        {" \tinfo\t ", " \t", "info"},
        {"\n info \r", " \t", "\n info \r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_ascii(c.text, c.chars), c.expected) << testing::PrintToString(c.text);
    }
}

TEST(PercentDecode, TurnsEachEscapeIntoItsByte) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    const Case cases[] = {
        {"a%20b", "a b"},
        {"%2f%2F", "//"},
        {"%e2%82%ac", "\xe2\x82\xac"},
        {"%00", std::string(1, '\0')},
        {"%ff", "\xff"},  // bytes, not checked as UTF-8
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%41", "%zzA"},
        {"%%41", "%A"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace brisko::text
