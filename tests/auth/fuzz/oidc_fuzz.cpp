// libFuzzer target (clang): bytes from a browser, a deep link or the token endpoint.
#include <cstddef>
#include <cstdint>

#include "oidc_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisko::test::fuzz_oidc_input(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
