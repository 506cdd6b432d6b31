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
    // 16 kHz samples the last pull_and_resample appended (the newest ones in `pending`).
    std::size_t arrived = 0;
    // Nothing has come from the device since its last silence fill (or since the start): the
    // next samples that come end the gap.
    bool silent = true;
    bool rate_warned = false;
};

// Samples enter the pipeline within [-1, 1]; a NaN is silence. One huge value would otherwise
// stay in the canceller's window and filters for the rest of the meeting.
inline float clamp_sample(float x) {
    if (!(x == x)) return 0.0f;
    return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

StreamState new_stream_state(StreamKind kind, std::optional<CaptureReceiver> receiver,
                             std::optional<CaptureSource> capture, std::unique_ptr<VadModel> model);

// Drains the stream's channel without waiting; true when a chunk arrived.
bool pull_and_resample(StreamState& stream);
std::optional<Frame> take_frame(StreamState& stream);
// Stream time, in samples, of the stream's next frame.
inline std::uint64_t next_frame_position(const StreamState& stream) {
    return stream.received - stream.pending.size();
}
void pad_silence(StreamState& stream, std::size_t count);

}  // namespace meeting_audio
