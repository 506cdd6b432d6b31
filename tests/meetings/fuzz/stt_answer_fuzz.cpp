// libFuzzer target for speech-to-text service messages (clang, scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisko::test::fuzz_stt_answer(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
