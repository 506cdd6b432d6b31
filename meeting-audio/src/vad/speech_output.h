// Turns the detector's output into AudioEvents: realtime frames and pauses, or speech chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meeting_audio/channel.h"
#include "meeting_audio/events.h"
#include "vad/voice_detector.h"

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
};

struct StreamState;

void emit_vad_output(StreamState& stream, std::vector<VadItem>& items, bool realtime,
                     const Sender<AudioEvent>& events);
std::optional<ChunkEvent> cut_chunk(StreamState& stream);
void flush_stream(StreamState& stream, bool realtime, const Sender<AudioEvent>& events);

}  // namespace meeting_audio
