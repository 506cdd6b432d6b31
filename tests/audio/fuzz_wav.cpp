// libFuzzer entry for the WAV decoder; audio_unit_test replays the seed corpus through the same
// function. scripts/fuzz builds and runs it.
#include <cstddef>
#include <cstdint>

#include "source/wav_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    meeting_audio::WavData out;
    if (!meeting_audio::decode_wav({data, size}, out) && out.channels != 0 &&
        out.samples.size() % out.channels != 0)
        __builtin_trap();  // whole frames only
    return 0;
}
