// The sign-in fuzz target's seed corpus, replayed through the same entry on every test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fuzz/oidc_entry.h"

namespace brisko::test {
namespace {

TEST(OidcFuzzCorpus, EverySeedPassesTheEntry) {
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BRISKO_OIDC_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().filename().string());
        fuzz_oidc_input(bytes);
        ++seeds;
    }
    EXPECT_GE(seeds, 5);
}

}  // namespace
}  // namespace brisko::test
