// libFuzzer target for prefs.json (clang, scripts/fuzz).
#include <cstddef>
#include <cstdint>

#include "prefs_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisko::test::fuzz_prefs_text(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
