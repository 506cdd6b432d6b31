// Spoken WAV files for the meetings tests that run a session on files: espeak-ng's speech, and
// speech repeated at a steady pace through a long meeting, with what such a meeting must deliver.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "meetings/session.h"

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

// Both sides of a meeting of `total_seconds` on paced files in `dir`, read at `speed`: each side
// says its sentence once every `every_seconds`, the other side half a stretch after this one.
inline void paced_meeting(const std::filesystem::path& dir, int every_seconds, int total_seconds,
                          double speed, CaptureSetup& capture) {
    const auto me_wav = dir / "me.wav";
    const auto them_wav = dir / "them.wav";
    ASSERT_TRUE(paced_speech_file(me_wav,
                                  "Let us look at the budget for the spring, then the hiring.", 1,
                                  every_seconds, total_seconds));
    ASSERT_TRUE(paced_speech_file(them_wav,
                                  "The numbers are ready, and the new team starts in April.",
                                  every_seconds / 2, every_seconds, total_seconds));
    capture = {meeting_audio::FileSource{me_wav.string(), static_cast<float>(speed)},
               meeting_audio::FileSource{them_wav.string(), static_cast<float>(speed)}, ""};
}

// Nothing lost from such a meeting: `taken`, the query of every passage the service took in
// arrival order, has each stream's passages numbered from 0 without a gap, at least one for each
// stretch, in time order and through to the end of its file.
inline void expect_every_passage(const std::vector<std::map<std::string, std::string>>& taken,
                                 int every_seconds, int total_seconds) {
    std::map<std::string, std::vector<std::uint32_t>> seqs;
    std::map<std::string, std::vector<std::uint64_t>> starts;
    for (const auto& q : taken) {
        seqs[q.at("stream")].push_back(static_cast<std::uint32_t>(std::stoul(q.at("seq"))));
        starts[q.at("stream")].push_back(std::stoull(q.at("start_ms")));
    }
    for (const std::string stream : {"me", "them"}) {
        const auto& numbers = seqs[stream];
        ASSERT_GE(numbers.size(), static_cast<std::size_t>(total_seconds / every_seconds))
            << stream;
        for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i) << stream;
        EXPECT_TRUE(std::is_sorted(starts[stream].begin(), starts[stream].end())) << stream;
        EXPECT_GT(starts[stream].back(), (total_seconds - 2 * every_seconds) * 1000ull) << stream;
    }
}

}  // namespace brisko::test
