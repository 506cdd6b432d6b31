/*
 * Tests the sample conversions between the audio device and the voice detector. Device formats
 * become floats, and channels are averaged to mono. Floats become 16-bit little-endian bytes, or
 * the detector's own 16-bit frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "meeting_audio/events.h"
#include "source/convert.h"
#include "vad/voice_detector.h"

namespace ma = meeting_audio;

TEST(SampleConversion, DeviceFormatsBecomeFloats) {
    // Unsigned 16-bit samples are offset by 32768, so 32768 is silence and 0 is -1. Signed
    // minimums map to exactly -1.
    EXPECT_EQ(ma::sample_to_f32(std::uint16_t{32768}), 0.0f);
    EXPECT_EQ(ma::sample_to_f32(std::uint16_t{0}), -1.0f);
    EXPECT_EQ(ma::sample_to_f32(std::int16_t{-32768}), -1.0f);
    EXPECT_EQ(ma::sample_to_f32(std::int32_t{std::numeric_limits<std::int32_t>::min()}), -1.0f);
    EXPECT_EQ(ma::sample_to_f32(0.25f), 0.25f);
    // Non-finite float samples become silence at the source.
    EXPECT_EQ(ma::sample_to_f32(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(ma::sample_to_f32(std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_EQ(ma::sample_to_f32(-std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_TRUE(ma::to_f32<std::int16_t>({}).empty());
}

struct DownmixCase {
    std::vector<float> in;
    std::size_t channels;
    std::vector<float> out;
};

class Downmix : public testing::TestWithParam<DownmixCase> {};

// A channel count of 0 leaves the input as it is, like 1.
TEST_P(Downmix, AveragesWholeFrames) {
    const auto& c = GetParam();
    EXPECT_EQ(ma::downmix_to_mono(c.in, c.channels), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Downmix,
    testing::Values(DownmixCase{{0.1f, -0.2f, 0.3f}, 1, {0.1f, -0.2f, 0.3f}},
                    DownmixCase{{0.1f, 0.2f}, 0, {0.1f, 0.2f}},
                    DownmixCase{{0.5f, -0.5f}, 2, {0.0f}}, DownmixCase{{1.0f, 0.5f}, 2, {0.75f}},
                    // Three channels and ten samples: three frames, the tenth sample dropped.
                    DownmixCase{{0.3f, 0.3f, 0.3f, 0.6f, 0.6f, 0.6f, 0.9f, 0.9f, 0.9f, 1.0f},
                                3,
                                {(0.3f + 0.3f + 0.3f) / 3, (0.6f + 0.6f + 0.6f) / 3,
                                 (0.9f + 0.9f + 0.9f) / 3}},
                    DownmixCase{{}, 2, {}}));

TEST(Downmix, SilenceKeepsNegativeZeroSum) {
    const auto out = ma::downmix_to_mono(std::vector<float>{-0.0f, -0.0f}, 2);
    ASSERT_EQ(out.size(), 1u);
    // EXPECT_EQ can't tell -0 from 0, so the sign bit is checked directly.
    EXPECT_TRUE(std::signbit(out[0]));
}

TEST(PcmS16le, ClampsScalesAndRoundsHalvesAway) {
    const std::vector<float> in{1.5f, -2.0f, 0.5f, -0.5f, 0.0f};
    // Full scale is 32767 both ways. 1.5 clamps to 32767 (FF 7F), and -2.0 to -32767 (01 80). 0.5
    // gives 16383.5, rounded away to 16384 (00 40). NaN gives 0.
    const std::vector<std::uint8_t> expected{0xFF, 0x7F, 0x01, 0x80, 0x00,
                                             0x40, 0x00, 0xC0, 0x00, 0x00};
    EXPECT_EQ(ma::to_pcm_s16le(in), expected);
    EXPECT_TRUE(ma::to_pcm_s16le({}).empty());
    const std::vector<float> nan{std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(ma::to_pcm_s16le(nan), (std::vector<std::uint8_t>{0, 0}));
}

TEST(DetectorPcm, UsesItsOwnScaleAndHalvesToEven) {
    ma::Frame frame{};
    frame[0] = 0.5f / 32768.0f;
    frame[1] = 1.5f / 32768.0f;
    frame[2] = 1.0f;
    frame[3] = -1.0f;
    frame[4] = std::numeric_limits<float>::quiet_NaN();
    frame[5] = 4.0f;
    // Scaled by 32768 instead. 0.5 and 1.5 round to even, giving 0 and 2. 1.0 and 4.0 clamp to
    // 32767, -1.0 gives -32768, and NaN gives 0.
    const auto pcm = ma::frame_to_i16(frame);
    EXPECT_EQ(pcm[0], 0);
    EXPECT_EQ(pcm[1], 2);
    EXPECT_EQ(pcm[2], 32767);
    EXPECT_EQ(pcm[3], -32768);
    EXPECT_EQ(pcm[4], 0);
    EXPECT_EQ(pcm[5], 32767);
}
