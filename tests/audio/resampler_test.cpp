/*
 * Tests the meeting_audio resampler and pull_and_resample, which together bring capture chunks of
 * any accepted rate to 16 kHz. The step is the input rate over 16000, and the kernel table is
 * sized by that step. Tests call make_resampler once and then resample on each chunk, so history
 * and position carry across calls. pull_and_resample drains a stream's capture channel into its
 * pending buffer and counts samples in received. It builds a new resampler when a chunk's rate
 * changes, drops chunks whose rate is out of range, and clamps samples as they arrive.
 */
#include "resample/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "meeting_audio/log.h"
#include "pipeline/stream_state.h"

namespace ma = meeting_audio;

// Expected build for one rate. In these cases entries is 256 per sample of half width plus 2, and
// half_width is 12 times the step rounded up, never below 12: 8000 Hz gets 12, not 6.
struct TableCase {
    std::uint32_t rate;
    double step;
    std::size_t half_width;
    std::size_t entries;
    bool pass_through;
};

class ResamplerTable : public testing::TestWithParam<TableCase> {};

TEST_P(ResamplerTable, SizesFollowTheRate) {
    const auto& c = GetParam();
    const auto r = ma::make_resampler(c.rate);
    EXPECT_DOUBLE_EQ(r.step, c.step);
    EXPECT_EQ(r.half_width, c.half_width);
    EXPECT_EQ(r.table.size(), c.entries);
    EXPECT_EQ(r.pass_through, c.pass_through);
    // The resampler starts with half_width zeros before the first real sample and sits on that
    // sample, so output k lines up with input sample k times step.
    EXPECT_EQ(r.history, std::vector<float>(c.half_width, 0.0f));
    EXPECT_DOUBLE_EQ(r.position, static_cast<double>(c.half_width));
    EXPECT_EQ(r.table.back(), 0.0f);  // beyond the half width
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerTable,
                         testing::Values(TableCase{48000, 3.0, 36, 9218, false},
                                         TableCase{44100, 2.75625, 34, 8706, false},
                                         TableCase{16000, 1.0, 12, 3074, true},
                                         TableCase{8000, 0.5, 12, 3074, false}));

TEST(Resampler, KernelIsTheWindowedSincWithItsCutoff) {
    const auto r = ma::make_resampler(48000);
    // The cutoff is scaled by 0.92 over the step, here about 0.3067, and the sinc is scaled by the
    // same factor.
    const double q = 0.92 / 3.0;
    EXPECT_FLOAT_EQ(r.table[0], static_cast<float>(q));  // window 1 at t = 0
    const double t = 1.0, h = 36.0;
    const double sinc = q * std::sin(std::numbers::pi * t * q) / (std::numbers::pi * t * q);
    // A Blackman window stretched over the half width h, equal to 1 at t = 0 and falling to 0 at t
    // = h.
    const double window = (0.5 * std::cos(std::numbers::pi * t / h) + 0.42) +
                          0.08 * std::cos(2 * std::numbers::pi * t / h);
    // Index 256 is t = 1 input sample, since the table holds 256 entries per sample.
    EXPECT_FLOAT_EQ(r.table[256], static_cast<float>(window * sinc));
}

TEST(Resampler, FirstChunkAt48kGives148Samples) {
    auto r = ma::make_resampler(48000);
    const std::vector<float> chunk(480, 0.25f);
    const auto out = ma::resample(r, chunk);
    // 36 leading zeros plus 480 samples make 516. Outputs sit at 36, 39, ..., 477, which is 148
    // positions.
    EXPECT_EQ(out.size(), 148u);
    // Position 480 waits for more input; the history keeps H + 1 samples before it.
    EXPECT_DOUBLE_EQ(r.position, 37.0);
    // Samples from 443 onward are kept: 73 of them, with the position moved back from 480 to 37.
    EXPECT_EQ(r.history.size(), 516u - (480 - 37));
}

TEST(Resampler, ConstantInputComesOutConstantOnceTheWindowIsInside) {
    auto r = ma::make_resampler(48000);
    std::vector<float> out;
    for (int i = 0; i < 10; ++i) {
        const auto part = ma::resample(r, std::vector<float>(480, 0.5f));
        out.insert(out.end(), part.begin(), part.end());
    }
    ASSERT_GT(out.size(), 1500u);
    EXPECT_LT(out[0], 0.5f);  // its window reaches into the leading zeros
    // At 3 input samples per output, the 36-sample reach needs about 12 outputs to clear the
    // leading zeros. Past that, agreement within 1e-6 means the kernel passes a constant at unit
    // gain.
    for (std::size_t i = 13; i < out.size(); ++i) EXPECT_NEAR(out[i], 0.5f, 1e-6f) << i;
}

TEST(Resampler, DownsampledToneKeepsItsFrequency) {
    auto r = ma::make_resampler(48000);
    std::vector<float> in(48000);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
    const auto out = ma::resample(r, in);
    ASSERT_GT(out.size(), 15900u);
    double error = 0, signal = 0;
    for (std::size_t i = 100; i < out.size(); ++i) {
        // No delay is added to the expected tone, because the zero history makes output k start on
        // input sample 3k.
        const double want = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 16000.0);
        error += (out[i] - want) * (out[i] - want);
        signal += want * want;
    }
    // A signal-to-error ratio above 60 dB, measured after the first 100 outputs, where the leading
    // zeros still weigh in.
    EXPECT_GT(10 * std::log10(signal / error), 60.0);
}

namespace {
// Gives the caller the sending end and returns a microphone stream that reads from the receiving
// end.
ma::StreamState stream_with_channel(ma::CaptureSender& sender) {
    auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
    sender = std::move(tx);
    return ma::new_stream_state(ma::StreamKind::Microphone, std::move(rx), std::nullopt, nullptr);
}
}  // namespace

TEST(PullAndResample, PassesThroughAt16k) {
    ma::CaptureSender sender;
    auto s = stream_with_channel(sender);
    sender.send({{0.1f, 0.2f, 0.3f}, 16000});
    EXPECT_TRUE(ma::pull_and_resample(s));
    EXPECT_EQ(std::vector<float>(s.pending.begin(), s.pending.end()),
              (std::vector<float>{0.1f, 0.2f, 0.3f}));
    // received counts samples after resampling, here the same 3 because 16 kHz passes through.
    EXPECT_EQ(s.received, 3u);
    EXPECT_FALSE(ma::pull_and_resample(s));  // nothing new
}

TEST(PullAndResample, NewRateRestartsFromZeros) {
    ma::CaptureSender sender;
    auto s = stream_with_channel(sender);
    sender.send({std::vector<float>(480, 0.5f), 48000});
    sender.send({{}, 44100});  // an empty chunk only makes the resampler
    ASSERT_TRUE(ma::pull_and_resample(s));
    EXPECT_EQ(s.resampler->rate, 44100u);
    // The 148 samples from the 48 kHz chunk stay counted. Only the resampler is replaced.
    EXPECT_EQ(s.received, 148u);
    sender.send({std::vector<float>(441, 0.5f), 44100});
    ma::pull_and_resample(s);
    auto fresh = ma::make_resampler(44100);
    const auto expected = ma::resample(fresh, std::vector<float>(441, 0.5f));
    ASSERT_EQ(s.pending.size(), 148u + expected.size());
    // The first sample after the change matches a fresh 44100 resampler, so no 48 kHz history
    // leaks into it.
    EXPECT_EQ(s.pending[148], expected[0]);
}

TEST(PullAndResample, ClosedChannelKeepsWhatArrivedAndEndsTheStream) {
    ma::CaptureSender sender;
    auto s = stream_with_channel(sender);
    sender.send({{0.1f, 0.2f}, 16000});
    sender.reset();
    EXPECT_TRUE(ma::pull_and_resample(s));
    // Once the channel reports closed, the receiver is cleared, so later calls have nothing to
    // read and return false.
    EXPECT_FALSE(s.receiver.has_value());
    EXPECT_EQ(s.pending.size(), 2u);
    EXPECT_FALSE(ma::pull_and_resample(s));
}

TEST(PullAndResample, ZeroRateChunkIsDroppedWithAWarning) {
    std::vector<std::string> warnings;
    ma::set_log_hook([&](ma::LogLevel level, std::string_view, std::string_view message,
                         std::span<const ma::LogField>) {
        if (level == ma::LogLevel::Warn) warnings.emplace_back(message);
    });
    ma::CaptureSender sender;
    auto s = stream_with_channel(sender);
    sender.send({{0.1f, 0.2f}, 0});
    sender.send({{0.3f}, 16000});
    EXPECT_TRUE(ma::pull_and_resample(s));
    ma::set_log_hook(nullptr);
    EXPECT_EQ(s.pending.size(), 1u);
    // The zero-rate chunk leaves no samples and exactly one warning, and the 16 kHz chunk after it
    // still lands.
    EXPECT_EQ(warnings.size(), 1u);
}

// A damaged device or header must not make the resampler build a table of gigabytes (4 GHz)
// or spend seconds per second of sound (1 Hz): such chunks are dropped before any table is
// made, with one warning per stream, and the stream goes on with the next good chunk.
class UnusableRate : public testing::TestWithParam<std::uint32_t> {};

TEST_P(UnusableRate, IsDroppedBeforeAnyTableIsBuilt) {
    std::vector<std::string> warnings;
    ma::set_log_hook([&](ma::LogLevel level, std::string_view, std::string_view message,
                         std::span<const ma::LogField>) {
        if (level == ma::LogLevel::Warn) warnings.emplace_back(message);
    });
    ma::CaptureSender sender;
    auto s = stream_with_channel(sender);
    sender.send({{0.1f, 0.2f}, GetParam()});
    sender.send({{0.1f, 0.2f}, GetParam()});
    EXPECT_TRUE(ma::pull_and_resample(s));
    EXPECT_FALSE(s.resampler.has_value());
    sender.send({{0.3f}, 16000});
    EXPECT_TRUE(ma::pull_and_resample(s));
    ma::set_log_hook(nullptr);
    EXPECT_EQ(std::vector<float>(s.pending.begin(), s.pending.end()), std::vector<float>{0.3f});
    // Two bad chunks give a single warning, and the good chunk after them is the only thing
    // pending.
    EXPECT_EQ(warnings.size(), 1u);
}

// Just below and just above the accepted range of 8000 to 384000, plus the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(Rates, UnusableRate, testing::Values(1u, 7999u, 384001u, 4294967295u));

TEST(PullAndResample, RatesAtTheEdgesAreUsed) {
    for (std::uint32_t rate : {8000u, 384000u}) {
        ma::CaptureSender sender;
        auto s = stream_with_channel(sender);
        sender.send({std::vector<float>(rate / 10, 0.25f), rate});
        EXPECT_TRUE(ma::pull_and_resample(s));
        ASSERT_TRUE(s.resampler.has_value()) << rate;
        // A tenth of a second in gives about 1600 outputs at 16 kHz, less the kernel's reach. More
        // than 1000 shows the table was built and used.
        EXPECT_GT(s.pending.size(), 1000u) << rate;
    }
}

// Samples enter within [-1, 1]: a huge or infinite one is full scale, a NaN silence.
TEST(PullAndResample, ClampsSamplesOnEntry) {
    // The rate is 16 kHz so the clamped values pass through the resampler unchanged.
    ma::CaptureSender sender;
    auto s = stream_with_channel(sender);
    const float inf = std::numeric_limits<float>::infinity();
    sender.send({{1e20f, -inf, std::numeric_limits<float>::quiet_NaN(), inf, -0.5f, 2.0f}, 16000});
    EXPECT_TRUE(ma::pull_and_resample(s));
    EXPECT_EQ(std::vector<float>(s.pending.begin(), s.pending.end()),
              (std::vector<float>{1.0f, -1.0f, 0.0f, 1.0f, -0.5f, 1.0f}));
}
