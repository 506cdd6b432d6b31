/*
 * Builds and advances one stream's state. pull_and_resample drains the capture channel without
 * blocking and turns each chunk into 16 kHz samples appended to pending. It keeps received (all
 * samples ever appended) and arrived (this call's samples) in step. take_frame removes whole
 * frames from the front of pending. pad_silence appends zeros but leaves received to its caller,
 * because received minus pending's size must stay the stream time of the next frame.
 */
#include "pipeline/stream_state.h"

#include "meeting_audio/log.h"

namespace meeting_audio {

StreamState new_stream_state(StreamKind kind, std::optional<CaptureReceiver> receiver,
                             std::optional<CaptureSource> capture,
                             std::unique_ptr<VadModel> model) {
    StreamState s;
    s.kind = kind;
    s.receiver = std::move(receiver);
    s.capture = std::move(capture);
    s.detector.model = std::move(model);
    return s;
}

bool pull_and_resample(StreamState& stream) {
    // Reset before anything else, so arrived counts only this call's samples even when the
    // receiver is gone or nothing comes.
    stream.arrived = 0;
    if (!stream.receiver) return false;
    bool arrived = false;
    for (;;) {
        CaptureChunk chunk;
        switch (stream.receiver->try_recv(chunk)) {
            case RecvStatus::Value: {
                // Set before the rate check, so a chunk that is dropped below still makes this
                // call return true.
                arrived = true;
                // A zero rate would never advance the read position, an absurd one would build
                // a table of gigabytes or take seconds per second of sound.
                if (chunk.sample_rate < kMinSampleRate || chunk.sample_rate > kMaxSampleRate) {
                    // Warns once per stream; later chunks with a bad rate are dropped without a
                    // log.
                    if (!stream.rate_warned) {
                        stream.rate_warned = true;
                        log(LogLevel::Warn, "brisko_meeting_audio::resample",
                            "dropped a chunk with a sample rate outside 8000-384000 Hz",
                            {{"stream", std::string(stream_name(stream.kind))},
                             {"rate", std::to_string(chunk.sample_rate)}});
                    }
                    continue;
                }
                // Clamped before resampling, so a NaN or huge value never reaches the filter's
                // history.
                for (float& x : chunk.samples) x = clamp_sample(x);
                // A rate change builds a new resampler, so input the old one still held back in
                // its history is discarded.
                if (!stream.resampler || stream.resampler->rate != chunk.sample_rate)
                    stream.resampler = make_resampler(chunk.sample_rate);
                // At 16 kHz the chunk's own samples are moved into the output unchanged.
                std::vector<float> out = stream.resampler->pass_through
                                             ? std::move(chunk.samples)
                                             : resample(*stream.resampler, chunk.samples);
                stream.received += out.size();
                stream.arrived += out.size();
                stream.pending.insert(stream.pending.end(), out.begin(), out.end());
                continue;
            }
            case RecvStatus::Empty:
                return arrived;
            case RecvStatus::Closed:
                // Closed: drop the receiver so later calls return false at once, and close the
                // capture, which joins its thread.
                stream.receiver.reset();
                if (stream.capture) {
                    stream.capture->close();
                    stream.capture.reset();
                }
                return arrived;
        }
    }
}

std::optional<Frame> take_frame(StreamState& stream) {
    // With fewer samples than a frame, they stay in pending for a later pull.
    if (stream.pending.size() < kFrameSamples) return std::nullopt;
    Frame frame;
    std::copy_n(stream.pending.begin(), kFrameSamples, frame.begin());
    stream.pending.erase(stream.pending.begin(), stream.pending.begin() + kFrameSamples);
    return frame;
}

void pad_silence(StreamState& stream, std::size_t count) {
    stream.pending.insert(stream.pending.end(), count, 0.0f);
}

}  // namespace meeting_audio
