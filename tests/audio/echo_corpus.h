// Echo test material made at test time: espeak-ng speech of two voices (the far end, "them",
// and the person at the microphone, "me"), echo paths with reflections, and the truth about
// where speech is, taken from the clean sources.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace echo_corpus {

using Signal = std::vector<float>;

// What espeak-ng says in `voice`, at `rate`, scaled to an RMS of `rms` over its voiced part.
// An error names the command that failed: espeak-ng and sox are part of the test machine.
std::expected<Signal, std::string> speak(const std::string& voice, const std::string& text,
                                         std::uint32_t rate, float rms = 0.1f);

// A few sentences by one talker ("them") and by another ("me"), with short pauses.
std::expected<Signal, std::string> far_talker(std::uint32_t rate);
std::expected<Signal, std::string> near_talker(std::uint32_t rate);

// The way from the speakers to the microphone: the direct sound `delay_ms` late at -6 dB, and
// two reflections, each 6 dB below the one before, 2.5 and 6 ms after it.
struct EchoPath {
    double delay_ms = 60.0;
};
// What the microphone picks up of `played` (same rate, same length).
Signal echo_of(const Signal& played, const EchoPath& path, std::uint32_t rate);

// The first and last sample (exclusive) of a signal where its level is within 40 dB of its
// peak: where the talker talks.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};
Span speech_span(const Signal& clean);

}  // namespace echo_corpus
