// libFuzzer target for the meetings service's REST answers (clang, scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisko::test::fuzz_meetings_answer(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
