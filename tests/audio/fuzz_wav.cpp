// libFuzzer entry for the WAV reader.
#include <cstddef>
#include <cstdint>

#include "source/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)meeting_audio::parse_wav({data, size});
    return 0;
}
