// One stream's state, owned by the pipeline thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "meeting_audio/events.h"
#include "meeting_audio/source.h"
#include "resample/resampler.h"
#include "vad/speech_output.h"
#include "vad/voice_detector.h"

namespace meeting_audio {

struct StreamState {
    StreamKind kind = StreamKind::Microphone;
    std::optional<CaptureReceiver> receiver;
    std::optional<CaptureSource> capture;
    std::deque<float> pending;
    std::optional<Resampler> resampler;
    VoiceDetector detector;
    std::uint64_t received = 0;
    bool in_speech = false;
    ChunkBuilder chunk;
};

StreamState new_stream_state(StreamKind kind, std::optional<CaptureReceiver> receiver,
                             std::optional<CaptureSource> capture, std::unique_ptr<VadModel> model);

// Drains the stream's channel without waiting; true when a chunk arrived.
bool pull_and_resample(StreamState& stream);
std::optional<Frame> take_frame(StreamState& stream);
void pad_silence(StreamState& stream, std::size_t count);

}  // namespace meeting_audio
