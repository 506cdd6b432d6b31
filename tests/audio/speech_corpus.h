// Speech made at test time by espeak-ng, brought to the wanted rate by sox. The one way the audio
// tests and the audio benchmark make speech, so their corpora sound the same.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace speech_corpus {

// What espeak-ng says of `text` in `voice`, as mono float samples at `rate`. The working files
// are `stem` with ".wav" and ".f32" added. Built with BRISKO_SPEECH_CACHE (a folder of the build
// tree), a speech already made there is read back instead. An error names the program that
// failed: espeak-ng and sox are part of the test machine.
std::expected<std::vector<float>, std::string> speak(const std::filesystem::path& stem,
                                                     const std::string& voice,
                                                     const std::string& text, std::uint32_t rate);

}  // namespace speech_corpus
