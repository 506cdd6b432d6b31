// Replays the callback fuzzer's seed corpus through the same entry function.
#include "testing/corpus.h"

#include <gtest/gtest.h>

#include <string>

#include "fuzz_callback.h"

namespace brisko::test {
namespace {

TEST(CallbackFuzzCorpus, ReplaysWithoutFault) {
    const auto replayed = replay_corpus(BRISKO_CALLBACK_CORPUS, [](const std::string& data) {
        fuzz_callback_request(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    });
    EXPECT_GE(replayed, 8u);
}

}  // namespace
}  // namespace brisko::test
