/*
 * Tests the noise floor on synthetic noise fed as 16-bit frames, and the whole detection path
 * through score_clip. The floor tests check that steady noise never stands above itself, that a
 * louder level does, that a rising noise becomes the new floor, and that digital silence sets no
 * floor. Noise-only clips, some with leading silence, must yield no chunk and almost no speech
 * decisions. Speech clips from a corpus, which is built once per suite and skipped when it can't
 * be made, must be passed on, with early onsets and bounded chunks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "noise_corpus.h"
#include "vad/noise_floor.h"
#include "vad_score.h"

namespace ma = meeting_audio;
namespace ac = audio_corpus;
namespace fs = std::filesystem;

namespace {

std::vector<std::int16_t> pcm(const ac::Signal& samples, std::size_t frame) {
    std::vector<std::int16_t> out(ac::kFrame);
    for (std::size_t i = 0; i < ac::kFrame; ++i)
        out[i] = static_cast<std::int16_t>(std::lround(
            std::clamp(samples[frame * ac::kFrame + i] * 32768.0f, -32768.0f, 32767.0f)));
    return out;
}

// How many of the frames in [from, to) stand above the floor.
std::size_t above(ma::NoiseFloor& floor, const ac::Signal& samples, std::size_t from,
                  std::size_t to) {
    std::size_t n = 0;
    // Every frame is fed to the floor in order, so successive calls on one floor continue a single
    // stream.
    for (std::size_t f = from; f < to; ++f) n += floor.above_floor(pcm(samples, f));
    return n;
}

ac::Signal concat(ac::Signal a, const ac::Signal& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr std::size_t kSecond = 16000 / ac::kFrame;  // frames, rounded down

}  // namespace

TEST(NoiseFloor, TheFirstFrameIsJudgedAgainstItself) {
    // However loud, the first frame of a stream has nothing under it to stand above.
    for (double dbfs : {-60.0, -25.0, -6.0}) {
        ma::NoiseFloor floor;
        const auto noise = ac::make_noise(ac::Noise::White, ac::kFrame, dbfs, 1);
        EXPECT_FALSE(floor.above_floor(pcm(noise, 0))) << dbfs;
    }
}

TEST(NoiseFloor, SpeechLevelOverSteadyNoiseStandsAbove) {
    ma::NoiseFloor floor;
    const auto quiet = ac::make_noise(ac::Noise::White, kSecond * ac::kFrame, -40, 2);
    const auto loud = ac::make_noise(ac::Noise::White, 10 * ac::kFrame, -30, 3);
    const auto both = concat(quiet, loud);
    // The quiet second sets the floor, so none of it stands above; all ten frames 10 dB louder
    // must stand above it.
    EXPECT_EQ(above(floor, both, 0, kSecond), 0u);
    EXPECT_EQ(above(floor, both, kSecond, kSecond + 10), 10u);
}

TEST(NoiseFloor, ARisingNoiseBecomesTheFloorWithinThreeSeconds) {
    ma::NoiseFloor floor;
    const auto before = ac::make_noise(ac::Noise::Fan, kSecond * ac::kFrame, -40, 4);
    const auto after = ac::make_noise(ac::Noise::Fan, 5 * kSecond * ac::kFrame, -25, 5);
    const auto both = concat(before, after);
    EXPECT_EQ(above(floor, both, 0, kSecond), 0u);
    // Right after a 15 dB rise, more than half of the first ten louder frames must stand above the
    // old floor.
    EXPECT_GT(above(floor, both, kSecond, kSecond + 10), 5u);
    // These frames are fed only to move the floor; their count is thrown away.
    above(floor, both, kSecond + 10, 4 * kSecond + 20);
    // By frame 4 * kSecond + 20, about three seconds after the rise, the louder fan noise must be
    // the floor itself.
    EXPECT_EQ(above(floor, both, 4 * kSecond + 20, 6 * kSecond), 0u);
}

TEST(NoiseFloor, DigitalSilenceSetsNoFloor) {
    // Noise after muted input (or the pipeline's silence fill) is judged against itself.
    ma::NoiseFloor floor;
    const auto both = concat(ac::Signal(2 * kSecond * ac::kFrame, 0.0f),
                             ac::make_noise(ac::Noise::Pink, 2 * kSecond * ac::kFrame, -25, 6));
    EXPECT_EQ(above(floor, both, 0, 4 * kSecond), 0u);
    // A positive floor afterwards shows that it was set by the noise and not by the zeros.
    EXPECT_GT(floor.floor(), 0.0);
}

struct NoiseCase {
    ac::Noise noise;
    double dbfs;
    double silence_before;  // seconds of digital silence first
};

class NoiseAlone : public testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseAlone, IsNeitherSpeechNorAChunk) {
    const auto& c = GetParam();
    ac::Clip clip = ac::noise_only(c.noise, c.dbfs, 20.0, 7);
    // The lead is rounded down to whole frames: a silence_before of 1.0 gives 16000 samples, which
    // are then cut to a multiple of kFrame. The truth gets one false entry per added frame, so it
    // stays aligned with the samples.
    const auto lead = static_cast<std::size_t>(c.silence_before * 16000) / ac::kFrame * ac::kFrame;
    clip.samples.insert(clip.samples.begin(), lead, 0.0f);
    clip.truth.insert(clip.truth.begin(), lead / ac::kFrame, false);
    const auto score = ac::score_clip(clip, ma::make_webrtc_vad_model());
    // The message reads chunks[0] but is built only when the check fails, that is, only when a
    // chunk exists.
    EXPECT_TRUE(score.chunks.empty()) << clip.name << ": a chunk of " << score.chunks[0].ms
                                      << " ms at " << score.chunks[0].start_ms << " ms";
    // The model alone may call at most 2% of the frames speech.
    EXPECT_LE(score.speech_share(), 0.02) << clip.name;
}

INSTANTIATE_TEST_SUITE_P(
    SteadyNoise, NoiseAlone,
    testing::Values(NoiseCase{ac::Noise::Pink, -25, 0}, NoiseCase{ac::Noise::White, -25, 0},
                    NoiseCase{ac::Noise::Fan, -25, 0}, NoiseCase{ac::Noise::Pink, -40, 0},
                    NoiseCase{ac::Noise::White, -40, 0}, NoiseCase{ac::Noise::Fan, -40, 0},
                    NoiseCase{ac::Noise::Pink, -45, 0}, NoiseCase{ac::Noise::Dither8, 0, 0},
                    NoiseCase{ac::Noise::Fan, -25, 1.0}));

// Speech from the corpus, made once for all the cases below.
class SpeechInNoise : public testing::Test {
  protected:
    // Builds the corpus once for the whole suite in a fresh folder. mkdtemp rewrites the XXXXXX
    // suffix in place. The folder is removed whether or not make_corpus succeeded, and on failure
    // its text is kept in error_.
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "brisko-vad-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            error_ = "no temporary folder";
            return;
        }
        const fs::path dir = pattern;
        auto made = ac::make_corpus(dir, 1.0);
        fs::remove_all(dir);
        if (made) {
            corpus_ = std::move(*made);
        } else {
            error_ = made.error();
        }
    }
    void SetUp() override {
        // Skipped with the reason when the machine lacks espeak-ng or sox.
        if (!corpus_) GTEST_SKIP() << "no speech corpus: " << error_;
    }
    // Static inline, so every test of the suite shares one corpus; it is left empty when building
    // failed.
    static inline std::optional<ac::Corpus> corpus_;
    static inline std::string error_;
};

TEST_F(SpeechInNoise, IsFoundWithItsOnsetAndChunksStayCloseToIt) {
    std::size_t checked = 0;
    for (const auto* clips : {&corpus_->clean, &corpus_->speech}) {
        for (const auto& clip : *clips) {
            if (clip.name.ends_with(" 5dB")) continue;  // the benchmark reports those
            ++checked;
            const auto score = ac::score_clip(clip, ma::make_webrtc_vad_model());
            EXPECT_GE(score.sent_recall(), 0.95) << clip.name;
            ASSERT_FALSE(score.chunks.empty()) << clip.name;
            // Converts the onset to milliseconds at 16 ms per frame. The first chunk must start no
            // later than that, and no chunk may exceed the clip's speech by more than one second.
            const std::uint64_t onset_ms = clip.speech_first_frame * 16;
            EXPECT_LE(score.chunks.front().start_ms, onset_ms) << clip.name;
            for (const auto& chunk : score.chunks)
                EXPECT_LE(chunk.ms, clip.speech_frames * 16 + 1000) << clip.name;
        }
    }
    EXPECT_EQ(checked, 8u);  // two voices: clean, and over pink, white and fan noise
}

TEST_F(SpeechInNoise, FromTheFirstFrameOfAStreamIsFound) {
    // No noise before the speech for a floor to form: the first frames set it, and the speech
    // that follows must still rise above it.
    const ac::Signal voice(
        corpus_->clean[0].samples.begin() +
            static_cast<std::ptrdiff_t>(corpus_->clean[0].speech_first_frame * ac::kFrame),
        corpus_->clean[0].samples.end());
    // Each noise gets its own clip from the same trimmed voice, scored with a fresh model.
    for (ac::Noise noise : {ac::Noise::Pink, ac::Noise::White, ac::Noise::Fan}) {
        const auto clip = ac::mix("at the start", voice, noise, 10.0, 0.0, 1.0, 11);
        const auto score = ac::score_clip(clip, ma::make_webrtc_vad_model());
        EXPECT_GE(score.sent_recall(), 0.95) << ac::noise_name(noise);
    }
}
