// The entry of the incoming device message fuzzer, shared by the libFuzzer target and the corpus
// replay in the normal test run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisko::test {

void fuzz_incoming_message(const std::uint8_t* data, std::size_t size);

}  // namespace brisko::test
