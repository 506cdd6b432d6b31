// Runs one stream of the corpus through a voice-activity model, the voice detector and chunk
// mode's speech output, and counts what came out against the truth.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "meeting_audio/vad_model.h"
#include "noise_corpus.h"

namespace audio_corpus {

struct ChunkSpan {
    std::uint64_t start_ms = 0;
    std::uint64_t ms = 0;  // length of its samples
};

struct VadScore {
    std::size_t frames = 0;
    std::size_t speech_frames = 0;  // the model's decisions (probability at least 0.5)
    std::size_t sent_frames = 0;    // frames the detector let through
    std::size_t truth_frames = 0;
    std::size_t truth_decided = 0;  // truth frames the model called speech
    std::size_t truth_sent = 0;     // truth frames the detector let through
    std::vector<ChunkSpan> chunks;

    double speech_share() const { return frames ? double(speech_frames) / frames : 0; }
    double decided_recall() const {
        return truth_frames ? double(truth_decided) / truth_frames : 0;
    }
    double sent_recall() const { return truth_frames ? double(truth_sent) / truth_frames : 0; }
};

VadScore score_clip(const Clip& clip, std::unique_ptr<meeting_audio::VadModel> model);

}  // namespace audio_corpus
