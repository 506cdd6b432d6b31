// libFuzzer target for the calls pages send over the page bridge (clang, scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "page_call_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisko::test::fuzz_page_call(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
