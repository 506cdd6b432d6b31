// libFuzzer target for spool records (clang, scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisko::test::fuzz_spool_record(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
