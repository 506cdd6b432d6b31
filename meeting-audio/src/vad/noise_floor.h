// A stream's noise floor, tracked by minimum statistics, and the voice-activity model that asks
// for energy clearly above it on top of another model's decision. Steady noise (a fan, pink
// noise, dither) can look like speech to a model that judges the spectrum of one frame; what it
// cannot do is rise well above its own level, which speech does syllable by syllable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "meeting_audio/vad_model.h"

namespace meeting_audio {

struct NoiseFloorSettings {
    float highpass_hz;  // 0: the whole band
    float margin_db;
    float smoothing;  // weight of the past in the smoothed energy the floor follows
    std::size_t window_frames;
    std::size_t windows;  // the floor is the least of this many windows' minima
};

// Chosen on the noise corpus (audio_bench --vad-sweep: two voices at 10 and 5 dB SNR over pink,
// white and fan noise; each noise alone for 30 s at -25 and -40 dBFS, and 8-bit dither). With
// these, no noise frame is called speech and the detector sends every speech frame at 5 dB SNR.
// - high-pass 200 Hz: without it pink noise at -25 dBFS, whose power sits in slow low
//   swings, is called speech in 3.8% of its frames (6 chunks); at 500 Hz the 5 dB recall falls
//   to 98.0%.
// - margin 6 dB: 4 dB lets 1.9% of the pink noise through (a chunk), 3 dB 10.6%; 8 dB keeps
//   98.3% of the 5 dB speech, 10 dB 91.6%.
// - smoothing 0.7: unsmoothed, the floor follows the troughs of the noise and 9.1% of it passes.
// - floor over 3 s (6 windows of 32 frames): 1 s and 6 s give the same outcome here; a shorter
//   floor follows a rising noise sooner, a longer one stays down through longer speech.
inline constexpr NoiseFloorSettings kNoiseFloorSettings{
    .highpass_hz = 200.0f, .margin_db = 6.0f, .smoothing = 0.7f, .window_frames = 32, .windows = 6};

class NoiseFloor {
  public:
    explicit NoiseFloor(const NoiseFloorSettings& settings = kNoiseFloorSettings);

    // Feeds one frame; true when its energy stands at least the margin above the floor. The
    // frame joins the floor first, so the first frames of a stream are judged against
    // themselves and need the same evidence as any other.
    bool above_floor(std::span<const std::int16_t> frame);
    // Mean square of the floor in 16-bit units; 0 before the first frame that is not silent.
    double floor() const;

  private:
    double frame_energy(std::span<const std::int16_t> frame);

    NoiseFloorSettings settings_;
    double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;  // the high-pass biquad
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
    double margin_ = 0;
    double smoothed_ = 0;
    bool started_ = false;
    double window_min_ = 0;
    std::size_t window_fill_ = 0;
    std::vector<double> minima_;  // ring of the last windows' minima
    std::size_t next_ = 0;
};

// `inner`'s probability for frames that stand above the stream's noise floor, 0 for the rest.
std::unique_ptr<VadModel> make_noise_gated_model(
    std::unique_ptr<VadModel> inner, const NoiseFloorSettings& settings = kNoiseFloorSettings);

}  // namespace meeting_audio
