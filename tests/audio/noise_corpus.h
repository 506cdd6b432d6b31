// Speech and steady noise made at test time, with the truth of where speech is. Shared by the
// voice-activity tests and the audio benchmark; 16 kHz mono float samples throughout.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace audio_corpus {

inline constexpr int kRate = 16000;
inline constexpr std::size_t kFrame = 256;

using Signal = std::vector<float>;

enum class Noise { Pink, White, Fan, Dither8 };
std::string noise_name(Noise noise);

// Seeded, so every run sees the same samples. `dbfs` is the RMS level (0 dBFS: RMS of 1.0).
// Dither8 ignores `dbfs`: silence quantised to 8 bits with triangular dither, about -48 dBFS.
Signal make_noise(Noise noise, std::size_t samples, double dbfs, unsigned seed);

double rms_dbfs(const Signal& signal);

// espeak-ng's speech of `text` in `voice`, resampled by sox to 16 kHz and scaled so its active
// level (the RMS of the frames within 30 dB of the loudest) is `dbfs`.
std::expected<Signal, std::string> make_speech(const std::filesystem::path& dir,
                                               const std::string& voice, const std::string& text,
                                               double dbfs);

// Per 256-sample frame: the clean speech's frame RMS within 20 dB of its active level. Quieter
// frames (breaths, fade-outs, the gaps between words) are not counted either way.
std::vector<bool> speech_truth(const Signal& clean);
double active_level_dbfs(const Signal& clean);

// A clip: noise alone for `lead` seconds, then speech over it, then `tail` seconds of noise.
// The noise sits `snr_db` below the speech's active level; without noise, digital silence.
struct Clip {
    std::string name;
    Signal samples;
    std::vector<bool> truth;  // per frame
    std::size_t speech_first_frame = 0;
    std::size_t speech_frames = 0;  // first to last truth frame, inclusive
};
Clip mix(const std::string& name, const Signal& speech, std::optional<Noise> noise, double snr_db,
         double lead, double tail, unsigned seed);
Clip noise_only(Noise noise, double dbfs, double seconds, unsigned seed);

// The whole corpus: two voices, every noise at -25 and -40 dBFS (and 8-bit dither), each voice
// over pink, white and fan noise at 10 and 5 dB SNR.
struct Corpus {
    std::vector<Clip> noise;
    std::vector<Clip> speech;  // mixed; `name` ends in "10dB" or "5dB"
    std::vector<Clip> clean;   // the voices alone
};
inline constexpr double kSpeechDbfs = -20.0;
std::expected<Corpus, std::string> make_corpus(const std::filesystem::path& dir,
                                               double noise_seconds);

}  // namespace audio_corpus
