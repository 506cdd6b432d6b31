// The entry of the loopback callback fuzzer, shared by the libFuzzer target and the corpus replay
// in the normal test run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisko::test {

// Reads the bytes as a browser's request to the ChatGPT callback and as a sign-in address.
void fuzz_callback_request(const std::uint8_t* data, std::size_t size);

}  // namespace brisko::test
