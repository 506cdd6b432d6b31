// The passages a live stream keeps of speech its service did not, or may not, take.
#include <algorithm>
#include <utility>

#include "meetings/session.h"

namespace brisko {

namespace ma = meeting_audio;

namespace {

constexpr std::uint64_t kFrameMs = 16;
// The audio sent since the last final word that is held for a lost connection. Words come back
// within a second or two of their audio; past this bound the oldest held frames go as passages
// at once, so a service silent for longer still loses nothing (its words may later cover them
// too: an overlap, never a gap).
constexpr std::size_t kHeldFrames = 30'000 / kFrameMs;

}  // namespace

KeptSpeech::KeptSpeech(ma::StreamKind kind, PassageRoad road) : kind_(kind) {
    // Every frame here is one the pipeline took as speech, often the end of a sentence whose
    // start went live: however short, it is kept.
    builder_.min_speech_ms = 1;
    if (!road.pending) return;
    road_ = std::move(road);
    given_ = true;
}

void KeptSpeech::sent(const SttSamples& frame, std::uint64_t end_ms) {
    if (!road_) return;
    held_.emplace_back(end_ms, frame);
    if (held_.size() > kHeldFrames) {
        keep(held_.front().second);
        held_.pop_front();
    }
}

void KeptSpeech::heard_up_to(std::uint64_t end_ms) {
    bool heard = false;
    while (!held_.empty() && held_.front().first <= end_ms) {
        held_.pop_front();
        heard = true;
    }
    // What the bound let go ends where the service's words take over.
    if (heard && builder_.open) cut();
}

void KeptSpeech::connection_ended(bool all_heard) {
    auto held = std::exchange(held_, {});
    if (all_heard) return;
    for (const auto& [end, frame] : held) keep(frame);
}

void KeptSpeech::keep(const SttSamples& frame) {
    if (!road_) return;
    // The frames the detector left out between two speech frames are the pause, in frames: as
    // the passage mode sees them one by one, a long enough pause ends the passage.
    if (next_ms_ && frame.ms > *next_ms_) {
        for (std::uint64_t gap = (frame.ms - *next_ms_) / kFrameMs; gap > 0 && builder_.open; --gap)
            hand(ma::chunk_add_skipped(builder_, kind_));
    }
    hand(ma::chunk_add_frame(builder_, kind_, frame.samples, frame.ms));
    next_ms_ = frame.ms + kFrameMs;
}

void KeptSpeech::cut() {
    hand(ma::chunk_cut(builder_, kind_));
    next_ms_.reset();
}

void KeptSpeech::close() {
    connection_ended(false);
    cut();
    road_.reset();
}

void KeptSpeech::hand(std::optional<ma::ChunkEvent> chunk) {
    if (!chunk || !road_) return;
    road_->pending->fetch_add(1);
    SpeechChunk passage{std::string(ma::stream_name(kind_)), chunk->seq, chunk->start_ms,
                        wav_passage(chunk->samples)};
    if (!road_->passages.send(std::move(passage))) {
        // The uploader has ended: the passage is not waiting anywhere.
        auto& pending = *road_->pending;
        std::uint64_t n = pending.load();
        while (n > 0 && !pending.compare_exchange_weak(n, n - 1)) {
        }
        return;
    }
    ++handed_;
}

}  // namespace brisko
