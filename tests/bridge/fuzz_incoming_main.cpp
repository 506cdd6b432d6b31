// libFuzzer target for incoming device messages (built with clang only).
#include "fuzz_incoming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brisko::test::fuzz_incoming_message(data, size);
    return 0;
}
