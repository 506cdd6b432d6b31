// The page-call fuzz target's seed corpus, replayed through the same entry on every test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "fuzz/page_call_entry.h"
#include "testing/corpus.h"

namespace brisko::test {
namespace {

TEST(PageCallFuzzCorpus, SeedsReadAsExpected) {
    const std::filesystem::path dir = BRISKO_PAGE_CALL_CORPUS;
    // Whether each hand-written seed reads as a call; seeds the fuzzer adds are only replayed.
    const std::map<std::string, bool> reads = {
        {"call", true},
        {"call_with_args", true},
        {"no_args", true},
        {"null_args", true},
        {"duplicate_cmd", true},
        {"args_at_the_limit", true},
        {"args_not_object", false},
        {"no_command", false},
        {"empty_command", false},
        {"deep_args", false},
        {"not_json", false},
        {"bad_utf8", false},
    };
    const auto replayed =
        replay_corpus(dir, [](const std::string& bytes) { (void)fuzz_page_call(bytes); });
    EXPECT_GE(replayed, reads.size());
    for (const auto& [name, want] : reads) {
        std::ifstream in(dir / name, std::ios::binary);
        ASSERT_TRUE(in) << name;
        EXPECT_EQ(fuzz_page_call(std::string{std::istreambuf_iterator<char>(in), {}}), want)
            << name;
    }
}

}  // namespace
}  // namespace brisko::test
