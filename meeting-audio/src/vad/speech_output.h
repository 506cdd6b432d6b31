// Turns the detector's output into AudioEvents: realtime frames and pauses, or speech chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meeting_audio/channel.h"
#include "meeting_audio/events.h"
#include "meeting_audio/passages.h"
#include "vad/voice_detector.h"

namespace meeting_audio {

struct StreamState;

void emit_vad_output(StreamState& stream, std::vector<VadItem>& items, bool realtime,
                     const Sender<AudioEvent>& events);
std::optional<ChunkEvent> cut_chunk(StreamState& stream);
void flush_stream(StreamState& stream, bool realtime, const Sender<AudioEvent>& events);

}  // namespace meeting_audio
