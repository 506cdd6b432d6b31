// How one stream's speech is cut into passages: at a pause long enough for the passage so far
// (2 s while it is shorter than 3 s, then 0.5 s), at 30 s, with a short tail of the pause, and
// never a passage of less than 0.3 s of speech. The pipeline cuts its chunks with it; a live
// stream cuts with it the speech its service could not take, so both cut alike, save that the
// live stream keeps a passage of any length (its frames are speech the pipeline already took,
// often the end of a sentence whose start went live).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meeting_audio/events.h"

namespace meeting_audio {

inline constexpr std::size_t kChunkLimitSamples = 480'000;  // 30 s
inline constexpr std::size_t kTrailingSilenceSamples = 3072;
inline constexpr std::uint64_t kMinChunkSpeechMs = 300;

struct ChunkBuilder {
    bool open = false;
    std::uint64_t start_ms = 0;
    std::vector<float> samples;
    std::vector<float> silence;
    std::uint64_t speech_ms = 0;
    std::uint64_t silence_ms = 0;
    std::uint32_t next_seq = 0;
    // A passage with less speech than this is dropped when cut.
    std::uint64_t min_speech_ms = kMinChunkSpeechMs;
};

// A speech frame (256 samples) at stream time `ms`; the passage it completed at 30 s, if any.
std::optional<ChunkEvent> chunk_add_frame(ChunkBuilder& b, StreamKind kind,
                                          std::span<const float> frame, std::uint64_t ms);
// A frame the detector did not take as speech; the passage the pause completed, if any.
std::optional<ChunkEvent> chunk_add_skipped(ChunkBuilder& b, StreamKind kind);
// Ends the open passage; nothing when none is open or it holds too little speech.
std::optional<ChunkEvent> chunk_cut(ChunkBuilder& b, StreamKind kind);

}  // namespace meeting_audio
