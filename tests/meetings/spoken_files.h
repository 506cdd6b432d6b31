// Spoken WAV files for the meetings tests that run a session on files: espeak-ng's speech, and
// speech repeated at a steady pace through a long meeting.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child_process.h"

namespace brisko::test {

// espeak-ng's speech of `text` as a WAV file `name` in `dir`.
inline std::filesystem::path speech_file(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& text) {
    const auto wav = dir / name;
    EXPECT_EQ(ChildProcess::run({"espeak-ng", "-w", wav.string(), text}), 0) << text;
    return wav;
}

// A 16 kHz mono file of `total_seconds` at `out`: the sentence, then silence, every
// `every_seconds`, starting after `offset` seconds of silence.
inline bool paced_speech_file(const std::filesystem::path& out, const std::string& text, int offset,
                              int every_seconds, int total_seconds) {
    const auto spoken = out.string() + ".spoken.wav";
    if (ChildProcess::run({"espeak-ng", "-w", spoken, text}) != 0) return false;
    const auto unit = out.string() + ".unit.wav";
    if (ChildProcess::run({"sox", "-V1", spoken, "-r", "16000", "-c", "1", "-b", "16", unit, "pad",
                           std::to_string(offset), std::to_string(every_seconds), "trim", "0",
                           std::to_string(every_seconds)}) != 0)
        return false;
    return ChildProcess::run({"sox", unit, out.string(), "repeat",
                              std::to_string(total_seconds / every_seconds - 1)}) == 0;
}

}  // namespace brisko::test
