// libFuzzer target for requests on the ChatGPT loopback port (built with clang only).
#include "fuzz_callback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisko::test::fuzz_callback_request(data, size);
    return 0;
}
