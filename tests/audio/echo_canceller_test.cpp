#include "aec/echo_canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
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

namespace {
// The canceller as written down, one sample and one tap at a time, sums in order: what the
// vector loops must match up to rounding.
struct Reference {
    explicit Reference(std::size_t n) : n(n), w(n, 0.0f), h(2 * n, 0.0f) {}
    std::vector<float> run(const std::vector<float>& y, const std::vector<float>& x) {
        std::vector<float> out;
        float peak = 0.0f;
        for (float v : x) peak = std::max(peak, std::abs(v));
        peaks.push_back(peak);
        while (peaks.size() > std::max<std::size_t>(n / 256, 1) + 1) peaks.erase(peaks.begin());
        const float k = *std::max_element(peaks.begin(), peaks.end());
        energy = 0.0f;
        for (std::size_t i = 0; i < n; ++i) energy += h[index + i] * h[index + i];
        for (std::size_t j = 0; j < y.size(); ++j) {
            index = (index + n - 1) % n;
            const float old = h[index];
            h[index] = h[index + n] = x[j];
            energy = std::max(energy + x[j] * x[j] - old * old, 0.0f);
            float est = 0.0f, weighted = 0.0f, sum = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                est += w[i] * h[index + i];
                weighted += std::abs(w[i]) * h[index + i] * h[index + i];
                sum += std::abs(w[i]);
            }
            const float e = y[j] - est;
            if (k > 0.0f && std::abs(y[j]) > 0.6f * k) {
                hold = 479;
            } else if (hold > 0) {
                --hold;
            } else if (energy > n * 1e-6f) {
                const float spread = 1.0f / (2.0f * n), focus = 1.0f / (2.0f * sum + 1e-6f);
                const float g = 0.5f * e / (spread * energy + focus * weighted + 0.001f * spread);
                for (std::size_t i = 0; i < n; ++i)
                    w[i] += g * (spread + focus * std::abs(w[i])) * h[index + i];
            }
            out.push_back(std::clamp(e, -1.0f, 1.0f));
        }
        return out;
    }
    std::size_t n, index = 0, hold = 0;
    std::vector<float> w, h, peaks;
    float energy = 0.0f;
};
}  // namespace

// The vector loops keep partial sums and add them in their own order: the same filter as the
// plain one up to rounding, for a tap count that fills the vectors and one that leaves a rest.
TEST(EchoCanceller, VectorLoopsMatchThePlainSumsUpToRounding) {
    for (std::size_t taps : {std::size_t{2048}, std::size_t{301}}) {
        auto ec = ma::make_echo_canceller(taps);
        Reference ref(taps);
        const auto far = noise(60 * 256 + 50, 0.3f, 11);
        float worst = 0.0f;
        for (std::size_t f = 0; f < 60; ++f) {
            std::vector<float> x(far.begin() + 50 + f * 256, far.begin() + 50 + (f + 1) * 256);
            std::vector<float> y(256);
            for (std::size_t j = 0; j < 256; ++j)
                y[j] = 0.4f * far[50 + f * 256 + j - 17] + (f == 30 && j < 20 ? 0.5f : 0.0f);
            const auto got = ma::cancel_echo(ec, y, x);
            const auto want = ref.run(y, x);
            for (std::size_t j = 0; j < 256; ++j)
                worst = std::max(worst, std::abs(got[j] - want[j]));
        }
        EXPECT_LT(worst, 1e-4f) << taps << " taps";
        for (std::size_t i = 0; i < taps; ++i) ASSERT_NEAR(ec.weights[i], ref.w[i], 1e-4f) << i;
        EXPECT_NEAR(ec.weights[17], 0.4f, 0.01f);
    }
}

// Weights that somehow stopped being numbers start again from zero, and the output stays a
// number within full scale: never a stuck +1.0.
TEST(EchoCanceller, NonFiniteWeightsStartAfresh) {
    auto ec = ma::make_echo_canceller(64);
    ec.weights[5] = std::numeric_limits<float>::quiet_NaN();
    const auto out = ma::cancel_echo(ec, std::vector<float>(256, 0.2f), noise(256, 0.3f, 12));
    for (float v : out) ASSERT_TRUE(std::isfinite(v) && std::abs(v) <= 1.0f);
    for (float w : ec.weights) ASSERT_TRUE(std::isfinite(w));
}

// A frame the filter took far down was echo alone and becomes silence; one it did not (the
// person talking over it) stays; one it made louder is given back as the microphone heard it.
TEST(EchoCanceller, ResidualEchoIsSilencedAndTalkKept) {
    struct Case {
        const char* name;
        float mic, cleaned;
        bool silenced;
        float kept;
    };
    const std::vector<Case> cases = {{"echo alone", 0.3f, 0.01f, true, 0.0f},
                                     {"talk over echo", 0.3f, 0.2f, false, 0.2f},
                                     {"filter adds sound", 0.0f, 0.05f, false, 0.0f}};
    for (const auto& c : cases) {
        auto ec = ma::make_echo_canceller(16);
        ec.adapted = 16000;  // past the first half second
        std::vector<float> mic(256, c.mic), cleaned(256, c.cleaned);
        EXPECT_EQ(ma::suppress_residual_echo(ec, mic, cleaned), c.silenced) << c.name;
        EXPECT_EQ(cleaned[7], c.kept) << c.name;
    }
}
