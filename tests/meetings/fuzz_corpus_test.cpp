// The seed corpora of the meeting notes' fuzz targets, replayed through the same entries on every
// test run: each seed is read or refused as expected, and none breaks a reader's bounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "fuzz/entries.h"
#include "testing/corpus.h"

namespace brisko::test {
namespace {

// One fuzz target's seed corpus. The name serves both as the folder's last part and, through the
// name generator below, as the test's suffix.
struct Corpus {
    std::string name;
    std::filesystem::path dir;
    // The target's entry. Its bool is what the test compares against the expected read results.
    std::function<bool(std::string_view)> entry;
    // Keys are file names inside dir, and each named file must exist.
    std::map<std::string, bool> reads;  // hand-written seeds; seeds the fuzzer adds only replay
};

class MeetingsFuzzCorpus : public ::testing::TestWithParam<Corpus> {};

TEST_P(MeetingsFuzzCorpus, SeedsReadAsExpected) {
    const Corpus& c = GetParam();
    std::size_t checked = 0;
    // Every file in the folder goes through the entry with its result ignored, so seeds the fuzzer
    // added only need to run without aborting. The returned count is checked at the end.
    const auto replayed = replay_corpus(c.dir, [&](const std::string& bytes) { c.entry(bytes); });
    for (const auto& [name, reads] : c.reads) {
        std::ifstream in(c.dir / name, std::ios::binary);
        // A missing named seed ends the test here, before any later seed is checked.
        ASSERT_TRUE(in) << name;
        // The whole file is read in binary, so NUL bytes and line endings reach the entry
        // unchanged; spool records depend on this.
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        // For answers, true means read_stt_session succeeded. That is why a well-formed "settings"
        // or "created_meeting" body is still expected to be false.
        EXPECT_EQ(c.entry(bytes), reads) << name;
        ++checked;
    }
    // The named seeds live in the same folder, so the replay must have counted at least as many
    // inputs as were checked by name.
    EXPECT_GE(replayed, checked);
}

// BRISKO_MEETINGS_CORPUS must expand to a string literal for the path concatenation to compile.
// Each corpus becomes its own test, e.g. Readers/MeetingsFuzzCorpus.SeedsReadAsExpected/spool.
INSTANTIATE_TEST_SUITE_P(Readers, MeetingsFuzzCorpus,
                         ::testing::Values(Corpus{"stt_answer",
                                                  BRISKO_MEETINGS_CORPUS "/stt_answer",
                                                  fuzz_stt_answer,
                                                  {{"words", true},
                                                   {"speakers_and_markers", true},
                                                   {"no_times", true},
                                                   {"finished", true},
                                                   {"error", true},
                                                   {"many_words", true},
                                                   {"duplicate_keys", true},
                                                   {"not_json", false},
                                                   {"deep_nesting", false},
                                                   {"bad_utf8", false},
                                                   {"huge_word", false}}},
                                           Corpus{"answers",
                                                  BRISKO_MEETINGS_CORPUS "/answers",
                                                  fuzz_meetings_answer,
                                                  {{"stt_session_object", true},
                                                   {"stt_session_array", true},
                                                   {"stt_session_config_at_the_limit", true},
                                                   {"stt_session_missing_model", false},
                                                   {"stt_session_deep_config", false},
                                                   {"stt_session_duplicate_key", false},
                                                   {"settings", false},
                                                   {"created_meeting", false},
                                                   {"conflict", false},
                                                   {"error_not_json", false},
                                                   {"unauthorized", false},
                                                   {"empty_body", false}}},
                                           Corpus{"spool",
                                                  BRISKO_MEETINGS_CORPUS "/spool",
                                                  fuzz_spool_record,
                                                  {{"me", true},
                                                   {"them_empty_wav", true},
                                                   {"long_name", true},
                                                   {"cut_short", false},
                                                   {"bad_utf8_name", false},
                                                   {"empty", false},
                                                   {"name_past_end", false}}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brisko::test
