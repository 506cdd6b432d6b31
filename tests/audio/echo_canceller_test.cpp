#include "aec/echo_canceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace ma = meeting_audio;

namespace {
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> out(n);
    for (auto& x : out) x = d(rng);
    return out;
}
bool all_zero(const std::vector<float>& v) {
    for (float x : v)
        if (x != 0.0f) return false;
    return true;
}
}  // namespace

TEST(EchoCanceller, KeepsTheNewestPeaksOfNineFrames) {
    auto ec = ma::make_echo_canceller(2048);
    const std::vector<float> mic(256, 0.0f);
    for (int i = 0; i < 12; ++i) {
        std::vector<float> far(256, 0.0f);
        far[3] = 0.01f * static_cast<float>(i + 1);
        ma::cancel_echo(ec, mic, far);
    }
    ASSERT_EQ(ec.peaks.size(), 9u);
    EXPECT_FLOAT_EQ(ec.peaks.front(), 0.04f);
}

TEST(EchoCanceller, LoudNearEndFreezesAdaptationFor480Samples) {
    auto ec = ma::make_echo_canceller(256);
    const auto far = noise(256, 0.5f, 1);
    std::vector<float> mic(256);
    for (std::size_t j = 0; j < 256; ++j) mic[j] = 0.3f * far[j];
    ma::cancel_echo(ec, mic, far);  // an echo to adapt to, well above the energy floor
    ASSERT_FALSE(all_zero(ec.weights));
    const auto frozen = ec.weights;
    std::vector<float> talk(256, 0.01f);
    talk[10] = 0.9f;  // above 0.6 × the recent far-end peak
    ma::cancel_echo(ec, talk, noise(256, 0.5f, 2));
    EXPECT_EQ(ec.hold, 479u - (255 - 10));
    // Samples 0-9 still adapted; from sample 10 on nothing changes, so a second frozen frame
    // leaves the weights exactly as they are.
    const auto after = ec.weights;
    EXPECT_NE(after, frozen);
    ma::cancel_echo(ec, std::vector<float>(234, 0.01f), noise(234, 0.5f, 3));
    EXPECT_EQ(ec.weights, after);
    EXPECT_EQ(ec.hold, 0u);  // 480 samples after the loud one, adaptation may resume
}

TEST(EchoCanceller, SilentFarEndNeverHoldsAndNeverAdapts) {
    auto ec = ma::make_echo_canceller(128);
    const std::vector<float> far(256, 0.0f);
    const auto out = ma::cancel_echo(ec, std::vector<float>(256, 0.8f), far);
    EXPECT_EQ(ec.hold, 0u);
    EXPECT_TRUE(all_zero(ec.weights));
    EXPECT_FLOAT_EQ(out[100], 0.8f);
}

TEST(EchoCanceller, FarEndBelowTheEnergyFloorLeavesTheWeights) {
    // N × 1e-6 = 0.002048 for 2048 taps; 0.0009² × 2048 ≈ 0.00166 stays below it.
    auto ec = ma::make_echo_canceller(2048);
    for (int i = 0; i < 10; ++i) {
        std::vector<float> far(256);
        for (std::size_t j = 0; j < far.size(); ++j) far[j] = (j % 2 ? 0.0009f : -0.0009f);
        ma::cancel_echo(ec, std::vector<float>(256, 0.0001f), far);
    }
    EXPECT_LE(ec.energy, 2048 * 1e-6f);
    EXPECT_TRUE(all_zero(ec.weights));
}

TEST(EchoCanceller, OutputIsClamped) {
    auto ec = ma::make_echo_canceller(16);
    std::vector<float> mic(256, 0.0f);
    mic[0] = 1.5f;
    mic[1] = -3.0f;
    const auto out = ma::cancel_echo(ec, mic, std::vector<float>(256, 0.0f));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -1.0f);
}

TEST(EchoCanceller, ShorterFrameLimitsTheOutput) {
    auto ec = ma::make_echo_canceller(16);
    EXPECT_EQ(ma::cancel_echo(ec, std::vector<float>(100, 0.1f), std::vector<float>(256)).size(),
              100u);
    EXPECT_TRUE(ma::cancel_echo(ec, {}, {}).empty());
    EXPECT_EQ(ec.peaks.back(), 0.0f);
}

TEST(EchoCanceller, ConvergesOnAnEchoPath) {
    // Echo: 0.3 × the far end 40 samples late, plus 0.1 × it 100 samples late (quiet enough
    // never to look like near-end speech).
    const std::size_t taps = 256, frames = 250;
    auto ec = ma::make_echo_canceller(taps);
    const auto far = noise(frames * 256 + 200, 0.3f, 7);
    double first = 0, last = 0, echo_last = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        std::vector<float> x(far.begin() + 200 + f * 256, far.begin() + 200 + (f + 1) * 256);
        std::vector<float> y(256);
        for (std::size_t j = 0; j < 256; ++j) {
            const std::size_t t = 200 + f * 256 + j;
            y[j] = 0.3f * far[t - 40] + 0.1f * far[t - 100];
        }
        const auto out = ma::cancel_echo(ec, y, x);
        for (std::size_t j = 0; j < 256; ++j) {
            if (f < 10) first += out[j] * out[j];
            if (f >= frames - 10) {
                last += out[j] * out[j];
                echo_last += y[j] * y[j];
            }
        }
    }
    EXPECT_LT(10 * std::log10(last / echo_last), -30.0);
    EXPECT_GT(first, last);
    EXPECT_EQ(ec.hold, 0u);
    EXPECT_NEAR(ec.weights[40], 0.3f, 0.01f);
    EXPECT_NEAR(ec.weights[100], 0.1f, 0.01f);
}

TEST(EchoCanceller, ZeroTapsBecomeOne) {
    auto ec = ma::make_echo_canceller(0);
    EXPECT_EQ(ec.taps, 1u);
    ma::cancel_echo(ec, std::vector<float>(256, 0.1f), noise(256, 0.5f, 4));
    EXPECT_LT(ec.index, 1u);
}

// Non-finite samples on either side act as silence: the canceller goes on exactly as one that
// was given zeros there, and keeps adapting.
TEST(EchoCanceller, NonFiniteSamplesActAsSilence) {
    const std::size_t taps = 256;
    auto poisoned = ma::make_echo_canceller(taps);
    auto clean = ma::make_echo_canceller(taps);
    const auto far = noise(40 * 256, 0.3f, 9);
    std::vector<float> last_out;
    for (std::size_t f = 0; f < 40; ++f) {
        std::vector<float> x(far.begin() + f * 256, far.begin() + (f + 1) * 256);
        std::vector<float> y(256);
        for (std::size_t j = 0; j < 256; ++j) y[j] = 0.3f * x[j];
        auto x_bad = x, y_bad = y;
        if (f == 5) {
            x[3] = 0.0f;
            x_bad[3] = std::numeric_limits<float>::quiet_NaN();
            x[200] = 0.0f;
            x_bad[200] = std::numeric_limits<float>::infinity();
            y[9] = 0.0f;
            y_bad[9] = -std::numeric_limits<float>::infinity();
            y[10] = 0.0f;
            y_bad[10] = std::numeric_limits<float>::quiet_NaN();
        }
        const auto out = ma::cancel_echo(poisoned, y_bad, x_bad);
        ASSERT_EQ(out, ma::cancel_echo(clean, y, x)) << "frame " << f;
        last_out = out;
    }
    EXPECT_EQ(poisoned.weights, clean.weights);
    EXPECT_TRUE(std::isfinite(poisoned.energy));
    EXPECT_NEAR(poisoned.weights[0], 0.3f, 0.01f);
    for (float v : last_out) EXPECT_LT(std::abs(v), 0.01f);
}
