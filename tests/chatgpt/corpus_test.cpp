// Replays the callback fuzzer's seed corpus through the same entry function.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_callback.h"

namespace brisko::test {
namespace {

TEST(CallbackFuzzCorpus, ReplaysWithoutFault) {
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BRISKO_CALLBACK_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fuzz_callback_request(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        ++replayed;
    }
    EXPECT_GE(replayed, 8u);
}

}  // namespace
}  // namespace brisko::test
