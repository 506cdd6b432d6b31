/*
 * Turns the voice detector's items into events on a channel, in one of two modes. In realtime mode
 * each speech frame is sent at once, and the first skipped frame after speech sends a pause.
 * Otherwise frames collect in the stream's ChunkBuilder, where silence between speech is held
 * aside and folded in only when speech resumes. A chunk is cut by length, by a long enough pause,
 * or at flush. flush_stream drains the partial frame and the pre-roll, so nothing held is lost at
 * the end of a stream.
 */
#include "vad/speech_output.h"

#include <algorithm>

#include "pipeline/stream_state.h"

namespace meeting_audio {
namespace {

void send_chunk(std::optional<ChunkEvent> chunk, const Sender<AudioEvent>& events) {
    if (chunk) events.send(std::move(*chunk));
}

}  // namespace

// The chunk opens at the first frame's time. Held silence goes in before the frame, so gaps inside
// a chunk keep their length.
std::optional<ChunkEvent> chunk_add_frame(ChunkBuilder& b, StreamKind kind,
                                          std::span<const float> frame, std::uint64_t ms) {
    if (!b.open) {
        b.open = true;
        b.start_ms = ms;
    }
    if (!b.silence.empty()) {
        b.samples.insert(b.samples.end(), b.silence.begin(), b.silence.end());
        b.silence.clear();
        b.silence_ms = 0;
    }
    b.samples.insert(b.samples.end(), frame.begin(), frame.end());
    b.speech_ms += kFrameMs;
    // A chunk that reaches kChunkLimitSamples is cut at once, with this frame as its last.
    if (b.samples.size() >= kChunkLimitSamples) return chunk_cut(b, kind);
    return std::nullopt;
}

// Skipped frames before any speech add nothing. Once a chunk is open they are held as zeros, 256
// per 16 ms frame.
std::optional<ChunkEvent> chunk_add_skipped(ChunkBuilder& b, StreamKind kind) {
    if (!b.open) return std::nullopt;
    b.silence.insert(b.silence.end(), kFrameSamples, 0.0f);
    b.silence_ms += kFrameMs;
    // At 16 samples per ms, 48,000 samples make a 3000 ms chunk.
    const std::uint64_t chunk_ms = b.samples.size() / 16;
    // Short chunks wait 2 s of silence for more speech, while chunks of 3 s or more end after 0.5
    // s. No chunk plus its pending silence may reach 30 s.
    if ((chunk_ms < 3000 && b.silence_ms >= 2000) || (chunk_ms >= 3000 && b.silence_ms >= 500) ||
        chunk_ms + b.silence_ms >= 30'000)
        return chunk_cut(b, kind);
    return std::nullopt;
}

// Closes the builder whether or not a chunk is sent; at most kTrailingSilenceSamples of the held
// silence is kept at the end.
std::optional<ChunkEvent> chunk_cut(ChunkBuilder& b, StreamKind kind) {
    const bool was_open = b.open;
    const std::uint64_t start_ms = b.start_ms;
    b.open = false;
    if (!was_open) return std::nullopt;
    const std::size_t tail = std::min(b.silence.size(), kTrailingSilenceSamples);
    b.samples.insert(b.samples.end(), b.silence.begin(),
                     b.silence.begin() + static_cast<std::ptrdiff_t>(tail));
    b.silence.clear();
    b.silence_ms = 0;
    std::vector<float> samples = std::move(b.samples);
    b.samples.clear();
    const std::uint64_t speech_ms = b.speech_ms;
    b.speech_ms = 0;
    // Chunks with less speech than min_speech_ms are dropped without using up a sequence number.
    if (speech_ms < b.min_speech_ms) return std::nullopt;
    return ChunkEvent{std::move(samples), start_ms, speech_ms, b.next_seq++, kind};
}

void emit_vad_output(StreamState& stream, std::vector<VadItem>& items, bool realtime,
                     const Sender<AudioEvent>& events) {
    for (auto& item : items) {
        if (auto* frame = std::get_if<VadFrame>(&item)) {
            // in_speech records that a pause is owed once speech stops.
            if (realtime) {
                stream.in_speech = true;
                events.send(AudioFrameEvent{
                    {frame->samples.begin(), frame->samples.end()}, frame->ms, stream.kind});
            } else {
                send_chunk(chunk_add_frame(stream.chunk, stream.kind, frame->samples, frame->ms),
                           events);
            }
        } else {
            const auto& skipped = std::get<VadSkipped>(item);
            if (realtime) {
                if (stream.in_speech) {
                    stream.in_speech = false;
                    events.send(PauseEvent{skipped.ms, stream.kind});
                }
            } else {
                send_chunk(chunk_add_skipped(stream.chunk, stream.kind), events);
            }
        }
    }
}

std::optional<ChunkEvent> cut_chunk(StreamState& stream) {
    return chunk_cut(stream.chunk, stream.kind);
}

void flush_stream(StreamState& stream, bool realtime, const Sender<AudioEvent>& events) {
    if (!stream.pending.empty()) {
        std::vector<float> rest(stream.pending.begin(), stream.pending.end());
        stream.pending.clear();
        // Zero-pads to whole frames: 300 pending samples become 512, which is two frames.
        rest.resize((rest.size() + kFrameSamples - 1) / kFrameSamples * kFrameSamples, 0.0f);
        for (std::size_t at = 0; at < rest.size(); at += kFrameSamples) {
            Frame frame;
            std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(at), kFrameSamples,
                        frame.begin());
            auto items = vad_process_frame(stream.detector, frame);
            emit_vad_output(stream, items, realtime, events);
        }
    }
    std::vector<VadItem> skipped;
    // Frames still waiting in the pre-roll never reached speech, so they count as skipped. In
    // chunk mode this can end an open chunk.
    for (const auto& entry : stream.detector.pre_roll) skipped.push_back(VadSkipped{entry.first});
    stream.detector.pre_roll.clear();
    emit_vad_output(stream, skipped, realtime, events);
    if (realtime) {
        if (stream.in_speech) {
            stream.in_speech = false;
            // Converts received from samples at 16 kHz into milliseconds for the closing pause.
            events.send(PauseEvent{stream.received * 1000 / 16000, stream.kind});
        }
    } else {
        send_chunk(cut_chunk(stream), events);
    }
}

}  // namespace meeting_audio
