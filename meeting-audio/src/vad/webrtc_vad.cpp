// WebRTC's voice detection through the public audio-processing API, every other component
// off. It decides per 10 ms (160 samples), so samples are buffered across our 256-sample frames.
#include "vad/webrtc_vad.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <array>

#include "vad/noise_floor.h"

namespace meeting_audio {
namespace {

constexpr int kRate = 16000;
constexpr std::size_t kBlock = 160;

class WebRtcVad final : public VadModel {
  public:
    explicit WebRtcVad(int aggressiveness) {
        webrtc::Config config;
        config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
        apm_.reset(webrtc::AudioProcessing::Create(config));
        if (!apm_) return;
        static constexpr webrtc::VoiceDetection::Likelihood kLikelihoods[] = {
            webrtc::VoiceDetection::kHighLikelihood, webrtc::VoiceDetection::kModerateLikelihood,
            webrtc::VoiceDetection::kLowLikelihood, webrtc::VoiceDetection::kVeryLowLikelihood};
        apm_->voice_detection()->set_likelihood(kLikelihoods[std::clamp(aggressiveness, 0, 3)]);
        apm_->voice_detection()->set_frame_size_ms(10);
        apm_->voice_detection()->Enable(true);
    }

    float speech_probability(std::span<const std::int16_t> frame) override {
        if (!apm_) return 0.0f;
        int decisions = 0;
        int voiced = 0;
        for (std::int16_t sample : frame) {
            block_[filled_++] = sample;
            if (filled_ < kBlock) continue;
            filled_ = 0;
            audio_.UpdateFrame(0, 0, block_.data(), kBlock, kRate,
                               webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                               1);
            if (apm_->ProcessStream(&audio_) != webrtc::AudioProcessing::kNoError) continue;
            last_ = apm_->voice_detection()->stream_has_voice();
            ++decisions;
            voiced += last_ ? 1 : 0;
        }
        if (decisions == 0) return last_ ? 1.0f : 0.0f;
        return static_cast<float>(voiced) / static_cast<float>(decisions);
    }

  private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::AudioFrame audio_;
    std::array<std::int16_t, kBlock> block_{};
    std::size_t filled_ = 0;
    bool last_ = false;
};

}  // namespace

std::unique_ptr<VadModel> make_webrtc_vad_model(int aggressiveness) {
    return std::make_unique<WebRtcVad>(aggressiveness);
}

// The most aggressive setting: it halves the false alarms on steady noise for a few percent of
// recall, which the detector's pre-roll and hangover make up for. WebRTC alone still takes
// steady noise for speech, so the stream's noise floor has the last word.
std::unique_ptr<VadModel> make_webrtc_vad_model() {
    return make_noise_gated_model(make_webrtc_vad_model(3));
}

}  // namespace meeting_audio
