// The WAV decoder proper, free of std::expected so the fuzzer's clang can build it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace meeting_audio {

struct WavData {
    std::vector<float> samples;  // interleaved
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Fills `out`, or gives the error text.
std::optional<std::string> decode_wav(std::span<const std::uint8_t> bytes, WavData& out);

}  // namespace meeting_audio
