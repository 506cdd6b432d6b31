// The prefs.json fuzz target's seed corpus, replayed through the same entry on every test run:
// each seed either loads and survives a save and a new read, or is refused as a whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "fuzz/prefs_entry.h"

namespace brisko::test {
namespace {

TEST(PrefsFuzzCorpus, SeedsLoadOrAreRefusedWhole) {
    // Whether each hand-written seed loads; seeds the fuzzer adds are only replayed.
    const std::map<std::string, bool> loads = {
        {"empty", true},
        {"whitespace", true},
        {"full", true},
        {"legacy_and_unknown", true},
        {"duplicate_key_in_grant", false},
        {"numbers_at_the_edges", false},
        {"invalid_utf8", false},
        {"lone_surrogate", false},
        {"cut_short", false},
        {"deep_nesting", false},
        {"wrong_types", false},
        {"two_documents", false},
    };
    std::size_t checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BRISKO_PREFS_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        const std::string name = entry.path().filename().string();
        const bool loaded = fuzz_prefs_text(bytes);
        if (auto want = loads.find(name); want != loads.end()) {
            EXPECT_EQ(loaded, want->second) << name;
            ++checked;
        }
    }
    EXPECT_EQ(checked, loads.size());
}

}  // namespace
}  // namespace brisko::test
