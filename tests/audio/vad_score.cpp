/*
 * Feeds a clip frame by frame through a stream state whose detector runs the given model, then
 * counts the results against the clip's truth. The model is wrapped so that each of its decisions
 * is recorded. Chunk events are drained from the stream's channel after every frame and once more
 * after the flush. Three per-frame views end up side by side: the model's decision, whether the
 * detector passed the frame on, and the truth.
 */
#include "vad_score.h"

#include <algorithm>
#include <variant>

#include "pipeline/stream_state.h"
#include "vad/speech_output.h"
#include "vad/voice_detector.h"

namespace ma = meeting_audio;

namespace audio_corpus {
namespace {

// Sees every decision the detector's model makes.
class Recording final : public ma::VadModel {
  public:
    // Holds only a reference to decisions, so that vector must outlive the wrapper; score_clip
    // declares it before the stream that owns the wrapper, so it is destroyed after it.
    Recording(std::unique_ptr<ma::VadModel> inner, std::vector<bool>& decisions)
        : inner_(std::move(inner)), decisions_(decisions) {}
    float speech_probability(std::span<const std::int16_t> frame) override {
        const float p = inner_->speech_probability(frame);
        // A probability of exactly 0.5 counts as speech.
        decisions_.push_back(p >= 0.5f);
        return p;
    }

  private:
    std::unique_ptr<ma::VadModel> inner_;
    std::vector<bool>& decisions_;
};

// Takes only what is already queued and never waits. Events that are not chunks are dropped.
// Lengths round down, because samples * 1000 / kRate is integer division.
void collect(ma::Receiver<ma::AudioEvent>& events, VadScore& score) {
    ma::AudioEvent e;
    while (events.try_recv(e) == ma::RecvStatus::Value)
        if (auto* c = std::get_if<ma::ChunkEvent>(&e))
            score.chunks.push_back({c->start_ms, c->samples.size() * 1000 / kRate});
}

}  // namespace

VadScore score_clip(const Clip& clip, std::unique_ptr<ma::VadModel> model) {
    std::vector<bool> decided;
    auto [tx, rx] = ma::make_channel<ma::AudioEvent>();
    auto stream = ma::new_stream_state(ma::StreamKind::Microphone, std::nullopt, std::nullopt,
                                       std::make_unique<Recording>(std::move(model), decided));
    // A tail shorter than a whole frame is never fed and never scored.
    const std::size_t frames = clip.samples.size() / kFrame;
    std::vector<bool> sent(frames, false);
    auto mark_sent = [&](const std::vector<ma::VadItem>& items) {
        for (const auto& item : items)
            if (auto* f = std::get_if<ma::VadFrame>(&item))
                if (f->ms / ma::kFrameMs < frames) sent[f->ms / ma::kFrameMs] = true;
    };
    VadScore score;
    for (std::size_t f = 0; f < frames; ++f) {
        ma::Frame frame;
        std::copy_n(clip.samples.begin() + static_cast<std::ptrdiff_t>(f * kFrame), kFrame,
                    frame.begin());
        auto items = ma::vad_process_frame(stream.detector, frame);
        mark_sent(items);
        ma::emit_vad_output(stream, items, false, tx);
        collect(rx, score);
    }
    // The flush and a last drain also count events the stream produces after the final frame.
    ma::flush_stream(stream, false, tx);
    collect(rx, score);

    score.frames = frames;
    // decided[f] is read as the decision for frame f, which assumes one model call per frame, in
    // order. Example: 100 truth frames of which 96 were sent gives a sent_recall of 0.96.
    for (std::size_t f = 0; f < frames; ++f) {
        score.speech_frames += decided[f];
        score.sent_frames += sent[f];
        if (!clip.truth[f]) continue;
        ++score.truth_frames;
        score.truth_decided += decided[f];
        score.truth_sent += sent[f];
    }
    return score;
}

}  // namespace audio_corpus
