/*
 * Tracks a stream's noise floor and uses it to gate another voice model. NoiseFloor high-passes
 * each 16-bit frame, takes its mean square and smooths it. It keeps the minimum of each window of
 * frames in a ring, and the floor is the least of those minima and the current window's.
 * NoiseGatedModel passes on the inner model's probability only for frames whose raw energy stands
 * at least the margin above that floor.
 */
#include "vad/noise_floor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace meeting_audio {
namespace {

// Below one 16-bit step: digital silence (a muted device, the pipeline's silence fill). It
// neither speaks nor sets the floor, so noise that starts after it is judged against itself.
constexpr double kSilenceMeanSquare = 1.0;

class NoiseGatedModel final : public VadModel {
  public:
    NoiseGatedModel(std::unique_ptr<VadModel> inner, const NoiseFloorSettings& settings)
        : inner_(std::move(inner)), floor_(settings) {}

    float speech_probability(std::span<const std::int16_t> frame) override {
        // Both see every frame: each keeps its own state from frame to frame.
        const float p = inner_->speech_probability(frame);
        return floor_.above_floor(frame) ? p : 0.0f;
    }

  private:
    std::unique_ptr<VadModel> inner_;
    NoiseFloor floor_;
};

}  // namespace

NoiseFloor::NoiseFloor(const NoiseFloorSettings& settings)
    : settings_(settings),
      margin_(std::pow(10.0, settings.margin_db / 10.0)),
      minima_(std::max<std::size_t>(settings.windows, 1), std::numeric_limits<double>::infinity()) {
    if (settings.highpass_hz <= 0) return;
    // A second-order Butterworth high-pass (the audio-EQ cookbook's form).
    const double w0 = 2.0 * std::numbers::pi * settings.highpass_hz / 16000.0;
    const double cosw = std::cos(w0), alpha = std::sin(w0) / (2.0 * std::numbers::sqrt2 / 2.0);
    const double a0 = 1.0 + alpha;
    b0_ = (1.0 + cosw) / 2.0 / a0;
    b1_ = -(1.0 + cosw) / a0;
    b2_ = b0_;
    a1_ = -2.0 * cosw / a0;
    a2_ = (1.0 - alpha) / a0;
}

double NoiseFloor::frame_energy(std::span<const std::int16_t> frame) {
    double energy = 0;
    for (std::int16_t s : frame) {
        const double x = s;
        // The filter state carries over between calls, so each frame continues the previous
        // frame's signal.
        const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        energy += y * y;
    }
    return energy / static_cast<double>(std::max<std::size_t>(frame.size(), 1));
}

bool NoiseFloor::above_floor(std::span<const std::int16_t> frame) {
    const double energy = frame_energy(frame);
    // Silent frames leave the smoothing, the windows and the floor untouched.
    if (energy < kSilenceMeanSquare) return false;

    smoothed_ =
        started_ ? settings_.smoothing * smoothed_ + (1 - settings_.smoothing) * energy : energy;
    window_min_ = started_ ? std::min(window_min_, smoothed_) : smoothed_;
    started_ = true;
    // With 32-frame windows, the window minimum enters the ring every 32 non-silent frames and
    // overwrites the oldest slot.
    if (++window_fill_ >= settings_.window_frames) {
        minima_[next_] = window_min_;
        next_ = (next_ + 1) % minima_.size();
        window_fill_ = 0;
        window_min_ = std::numeric_limits<double>::infinity();
    }
    // Compares the frame's own energy, not the smoothed one. The frame has already joined the
    // floor, so the first non-silent frame's floor equals its own energy, and it fails whenever
    // the margin is above 0 dB.
    return energy >= floor() * margin_;
}

double NoiseFloor::floor() const {
    if (!started_) return 0;
    double least = window_min_;
    for (double m : minima_) least = std::min(least, m);
    return least;
}

std::unique_ptr<VadModel> make_noise_gated_model(std::unique_ptr<VadModel> inner,
                                                 const NoiseFloorSettings& settings) {
    return std::make_unique<NoiseGatedModel>(std::move(inner), settings);
}

}  // namespace meeting_audio
