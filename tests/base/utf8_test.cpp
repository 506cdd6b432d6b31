// UTF-8 as every reader of outside text sees it: one check, one lossy decoder, one cut, one
// encoder.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brisko {
namespace {

// The three bytes of U+FFFD in UTF-8. They are expected both where the lossy decoder replaces bad
// input and where the encoder meets a code point it cannot write.
constexpr const char* fffd = "\xEF\xBF\xBD";

// Each row gives raw input, the text lossy_utf8 should return, and how many replacements it should
// report.
struct LossyCase {
    std::string bytes;
    std::string text;  // U+FFFD written as "#"
    // Zero exactly when the input is valid UTF-8, which the loop checks against valid_utf8.
    std::size_t replaced;
};

// Turns each '#' into U+FFFD so rows stay readable. The loop always ends, because the inserted
// bytes hold no '#'. For example, "a##z" becomes 8 bytes: a, two replacements, z.
std::string marked(std::string text) {
    for (std::size_t at; (at = text.find('#')) != std::string::npos;) text.replace(at, 1, fffd);
    return text;
}

// A sequence cut short counts as one replacement, as "\xE2\x82z" gives "#z". Bytes that can never
// continue a sequence count one each.
TEST(Utf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
    const std::vector<LossyCase> cases = {
        {"", "", 0},
        {"plain ascii, longer than eight bytes", "plain ascii, longer than eight bytes", 0},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80", 0},
        {"\xFF", "#", 1},
        {"a\x80\x80z", "a##z", 2},                 // stray continuation bytes, one each
        {"\xC0\xAF", "##", 2},                     // overlong lead byte never starts a character
        {"\xE0\x80\xAF", "###", 3},                // overlong three-byte form
        {"\xED\xA0\x80", "###", 3},                // surrogate
        {"\xF4\x90\x80\x80", "####", 4},           // past U+10FFFF
        {"\xE2\x82", "#", 1},                      // cut short at the end
        {"\xE2\x82z", "#z", 1},                    // cut short before ASCII
        {"\xF0\x9F\x98\xC3\xA9", "#\xC3\xA9", 1},  // cut short before another character
        {"\xF5\xC3", "##", 2},
    };
    for (const auto& c : cases) {
        // Seeded with a nonzero value, so the check proves lossy_utf8 writes the count even when
        // it is zero.
        std::size_t replaced = 99;
        EXPECT_EQ(lossy_utf8(c.bytes, &replaced), marked(c.text)) << c.text;
        EXPECT_EQ(replaced, c.replaced) << c.text;
        EXPECT_EQ(valid_utf8(c.bytes), c.replaced == 0) << c.text;
        // Whatever the input, the lossy output must itself pass the validity check.
        EXPECT_TRUE(valid_utf8(marked(c.text))) << c.text;
    }
}

// utf8_sequence_length gives a well-formed sequence's length or 0. decode_utf8 always consumes at
// least one byte and returns U+FFFD with the bytes it skipped.
TEST(Utf8, SequenceLengthAndDecodingAtTheStart) {
    struct Case {
        std::string bytes;
        std::size_t well_formed;  // utf8_sequence_length
        char32_t cp;
        std::size_t taken;
    };
    // A truncated but well-begun sequence is taken whole (2 bytes), while the surrogate row takes
    // only its lead byte (1). This matches the three replacements the lossy test expects for it.
    const std::vector<Case> cases = {
        {"a", 1, U'a', 1},
        {"\xC3\xA9x", 2, U'\u00E9', 2},
        {"\xE2\x82\xAC", 3, U'\u20AC', 3},
        {"\xF0\x9F\x98\x80", 4, U'\U0001F600', 4},
        {"\xE2\x82", 0, 0xFFFD, 2},
        {"\x80", 0, 0xFFFD, 1},
        {"\xED\xA0\x80", 0, 0xFFFD, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_sequence_length(c.bytes), c.well_formed) << c.bytes;
        std::size_t taken = 0;
        EXPECT_EQ(decode_utf8(c.bytes, taken), c.cp) << c.bytes;
        EXPECT_EQ(taken, c.taken) << c.bytes;
    }
    EXPECT_EQ(utf8_sequence_length(""), 0u);
}

// Limits count code points, not bytes. The bool tells whether anything was dropped: "héllo" at 2
// keeps 3 bytes and reports true, and at 5 keeps all and reports false.
TEST(CutChars, CountsScalarValues) {
    EXPECT_EQ(cut_chars("héllo", 2), (std::pair<std::string, bool>{"hé", true}));
    EXPECT_EQ(cut_chars("héllo", 5), (std::pair<std::string, bool>{"héllo", false}));
    EXPECT_EQ(cut_chars("😀😀", 1), (std::pair<std::string, bool>{"😀", true}));
    EXPECT_EQ(cut_chars("", 0), (std::pair<std::string, bool>{"", false}));
    // A zero limit on nonempty text drops everything and so reports true.
    EXPECT_EQ(cut_chars("ab", 0), (std::pair<std::string, bool>{"", true}));
    EXPECT_EQ(utf8_prefix("a€b", 2), "a€");
    EXPECT_EQ(utf8_prefix("a€b", 9), "a€b");
}

// Cases sit on both edges of the 1-, 2-, 3- and 4-byte ranges.
TEST(Utf8, EncoderWritesEachRangeAndReplacesWhatCannotStand) {
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, fffd},
        {0xDFFF, fffd},
        {0x110000, fffd},
    };
    for (const auto& [cp, want] : cases) {
        // Starts nonempty to show append_utf8 adds after existing content instead of replacing it.
        std::string out = "x";
        append_utf8(out, cp);
        // Cast because a char32_t cannot be streamed to an ostream in C++20.
        EXPECT_EQ(out, "x" + want) << static_cast<unsigned>(cp);
    }
}

}  // namespace
}  // namespace brisko
