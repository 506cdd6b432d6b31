// The sign-in fuzz target's seed corpus, replayed through the same entry on every test run.
#include <gtest/gtest.h>

#include "fuzz/oidc_entry.h"
#include "testing/corpus.h"

namespace brisko::test {
namespace {

TEST(OidcFuzzCorpus, EverySeedPassesTheEntry) {
    const auto seeds =
        replay_corpus(BRISKO_OIDC_CORPUS, [](const std::string& bytes) { fuzz_oidc_input(bytes); });
    EXPECT_GE(seeds, 5u);
}

}  // namespace
}  // namespace brisko::test
