// A small RIFF/WAVE reader for the file source: PCM 8/16/24/32-bit and IEEE float 32/64-bit,
// plain or WAVE_FORMAT_EXTENSIBLE. Samples come out as f32, interleaved.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "source/wav_decode.h"

namespace meeting_audio {

// A data chunk shorter than its header says keeps the whole frames that are there.
std::expected<WavData, std::string> parse_wav(std::span<const std::uint8_t> bytes);
std::expected<WavData, std::string> read_wav_file(const std::string& path);

}  // namespace meeting_audio
