/*
 * Builds the shared audio test corpus from seeded noise, espeak-ng speech obtained through
 * speech_corpus::speak, and mixes of the two. make_corpus first makes the noise-only clips, then
 * for each voice gets speech from make_speech, which trims it to whole frames and scales it by its
 * active level. It then passes that speech to mix, which pads it with lead and tail silence and
 * adds noise set relative to the speech's active level. Per-frame truth comes from the clean
 * signal alone, so the added noise never changes it. A seed counter advances once per clip, so
 * clips differ from each other but every run repeats.
 */
#include "noise_corpus.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "speech_corpus.h"

namespace audio_corpus {
namespace {

// The floor of 1e-20 turns silence into -200 dB instead of minus infinity.
double db_of(double mean_square) { return 10.0 * std::log10(std::max(mean_square, 1e-20)); }

// Reads samples frame*256 up to (frame+1)*256; callers only pass frames below size/kFrame, so the
// read stays inside the signal.
double frame_mean_square(const Signal& s, std::size_t frame) {
    double e = 0;
    for (std::size_t i = frame * kFrame; i < (frame + 1) * kFrame; ++i) e += double(s[i]) * s[i];
    return e / kFrame;
}

void scale_to(Signal& s, double from_dbfs, double to_dbfs) {
    // Amplitude gain from a level difference in dB: moving from -10 to -20 dBFS multiplies every
    // sample by 10^(-0.5), about 0.316.
    const auto gain = static_cast<float>(std::pow(10.0, (to_dbfs - from_dbfs) / 20.0));
    for (auto& x : s) x *= gain;
}

}  // namespace

std::string noise_name(Noise noise) {
    switch (noise) {
        case Noise::Pink:
            return "pink";
        case Noise::White:
            return "white";
        case Noise::Fan:
            return "fan";
        case Noise::Dither8:
            return "dither8";
    }
    return "?";
}

double rms_dbfs(const Signal& signal) {
    double e = 0;
    for (float x : signal) e += double(x) * x;
    // Dividing by at least 1 keeps an empty signal from dividing by zero; it reports -200 dB.
    return db_of(e / static_cast<double>(std::max<std::size_t>(signal.size(), 1)));
}

Signal make_noise(Noise noise, std::size_t samples, double dbfs, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    Signal out(samples);
    switch (noise) {
        case Noise::White:
            for (auto& x : out) x = static_cast<float>(gauss(rng));
            break;
        case Noise::Pink: {
            // Paul Kellet's filter: within 0.05 dB of -3 dB per octave above 10 Hz.
            double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
            for (auto& x : out) {
                const double w = gauss(rng);
                b0 = 0.99886 * b0 + w * 0.0555179;
                b1 = 0.99332 * b1 + w * 0.0750759;
                b2 = 0.96900 * b2 + w * 0.1538520;
                b3 = 0.86650 * b3 + w * 0.3104856;
                b4 = 0.55000 * b4 + w * 0.5329522;
                b5 = -0.7616 * b5 - w * 0.0168980;
                x = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
                // b6 carries this sample's term into the next sample's sum, so it must be updated
                // after x is written.
                b6 = w * 0.115926;
            }
            break;
        }
        case Noise::Fan: {
            // Air noise low-passed twice at 400 Hz, plus the motor's hum at 100, 200 and 300 Hz
            // carrying a quarter of the power.
            const double a = std::exp(-2.0 * std::numbers::pi * 400.0 / kRate);
            double s1 = 0, s2 = 0;
            Signal air(samples);
            for (auto& x : air) {
                s1 = a * s1 + (1 - a) * gauss(rng);
                s2 = a * s2 + (1 - a) * s1;
                x = static_cast<float>(s2);
            }
            // The air is normalised to RMS 1 so the hum level below is a ratio to it.
            scale_to(air, rms_dbfs(air), 0.0);
            // Hum power 1/3 against air power 1 gives hum 1/3 / (4/3), a quarter of the total.
            const double hum_rms = std::sqrt(1.0 / 3.0);  // relative to the air's RMS of 1
            const double amps[] = {1.0, 0.6, 0.35};
            double amp_power = 0;
            // A sine of amplitude v has mean power v²/2, and the three harmonics add: (1 + 0.36 +
            // 0.1225)/2 = 0.74125, so k rescales the amplitudes to the hum RMS.
            for (double v : amps) amp_power += v * v / 2;
            const double k = hum_rms / std::sqrt(amp_power);
            for (std::size_t i = 0; i < samples; ++i) {
                double hum = 0;
                for (int h = 0; h < 3; ++h)
                    hum += amps[h] * k *
                           std::sin(2 * std::numbers::pi * 100.0 * (h + 1) * double(i) / kRate +
                                    h * 0.7);
                out[i] = static_cast<float>(air[i] + hum);
            }
            break;
        }
        case Noise::Dither8: {
            // Triangular dither of one 8-bit step, then quantised to that step.
            std::uniform_real_distribution<double> u(-0.5, 0.5);
            // Two uniforms in [-0.5, 0.5] sum to a triangular value in [-1, 1]; rounding yields
            // -1, 0 or 1, one 8-bit step of 1/128. The early return skips the final scaling, which
            // is why dbfs is ignored here.
            for (auto& x : out) x = static_cast<float>(std::nearbyint(u(rng) + u(rng)) / 128.0);
            return out;
        }
    }
    // Only white, pink and fan reach this scaling to the requested RMS level.
    scale_to(out, rms_dbfs(out), dbfs);
    return out;
}

// A trailing partial frame is ignored. Frames at or above 1e-3 of the loudest mean square (within
// 30 dB) count as active; with no frames, active stays 0 and the level is -200 dB.
double active_level_dbfs(const Signal& clean) {
    const std::size_t frames = clean.size() / kFrame;
    std::vector<double> energy(frames);
    double loudest = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        energy[f] = frame_mean_square(clean, f);
        loudest = std::max(loudest, energy[f]);
    }
    double sum = 0;
    std::size_t active = 0;
    for (double e : energy)
        if (e >= loudest * 1e-3) {
            sum += e;
            ++active;
        }
    return db_of(active ? sum / static_cast<double>(active) : 0.0);
}

std::vector<bool> speech_truth(const Signal& clean) {
    // The threshold is a mean square 20 dB below the active level: active -20 dBFS gives 10^-4.
    const double threshold = std::pow(10.0, (active_level_dbfs(clean) - 20.0) / 10.0);
    std::vector<bool> truth(clean.size() / kFrame);
    for (std::size_t f = 0; f < truth.size(); ++f)
        truth[f] = frame_mean_square(clean, f) >= threshold;
    return truth;
}

std::expected<Signal, std::string> make_speech(const std::filesystem::path& dir,
                                               const std::string& voice, const std::string& text,
                                               double dbfs) {
    auto speech = speech_corpus::speak(dir / ("speech-" + voice), voice, text, kRate);
    if (!speech) return std::unexpected(speech.error());
    Signal out = std::move(*speech);
    // Trimming to whole frames makes the active level and the truth cover every sample.
    out.resize(out.size() / kFrame * kFrame);
    // Under half a second, 8000 samples at 16 kHz, is rejected.
    if (out.size() < kRate / 2) return std::unexpected("espeak-ng gave too little speech");
    scale_to(out, active_level_dbfs(out), dbfs);
    return out;
}

Clip mix(const std::string& name, const Signal& speech, std::optional<Noise> noise, double snr_db,
         double lead, double tail, unsigned seed) {
    // Lead and tail round down to whole frames: 1.5 s is 24000 samples, 93 frames, 23808 samples.
    const auto lead_n = static_cast<std::size_t>(lead * kRate) / kFrame * kFrame;
    const auto tail_n = static_cast<std::size_t>(tail * kRate) / kFrame * kFrame;
    Signal clean(lead_n, 0.0f);
    clean.insert(clean.end(), speech.begin(), speech.end());
    clean.resize(clean.size() + tail_n, 0.0f);
    Clip clip;
    clip.name = name;
    clip.samples = noise
                       ? make_noise(*noise, clean.size(), active_level_dbfs(speech) - snr_db, seed)
                       : Signal(clean.size(), 0.0f);
    for (std::size_t i = 0; i < clean.size(); ++i) clip.samples[i] += clean[i];
    clip.truth = speech_truth(clean);
    const auto first = std::find(clip.truth.begin(), clip.truth.end(), true);
    const auto last = std::find(clip.truth.rbegin(), clip.truth.rend(), true);
    clip.speech_first_frame = static_cast<std::size_t>(first - clip.truth.begin());
    // rend() - last is one past the last true frame, so truth 0,1,1,0 gives first 1 and 3 - 1 = 2
    // frames.
    clip.speech_frames =
        static_cast<std::size_t>(clip.truth.rend() - last) - clip.speech_first_frame;
    return clip;
}

Clip noise_only(Noise noise, double dbfs, double seconds, unsigned seed) {
    Clip clip;
    const auto n = static_cast<std::size_t>(seconds * kRate) / kFrame * kFrame;
    clip.samples = make_noise(noise, n, dbfs, seed);
    clip.truth.assign(n / kFrame, false);
    clip.name = noise_name(noise);
    // Dither8 clips carry no level in their name because make_noise ignores it for them.
    if (noise != Noise::Dither8)
        clip.name += " " + std::to_string(static_cast<int>(std::lround(dbfs))) + " dBFS";
    return clip;
}

std::expected<Corpus, std::string> make_corpus(const std::filesystem::path& dir,
                                               double noise_seconds) {
    struct Voice {
        std::string voice, text;
    };
    const Voice voices[] = {
        {"en-us",
         "Thanks everyone for joining. Let us go through the numbers for this quarter, and then "
         "the plan for the launch next Tuesday."},
        {"en-gb+f3",
         "Could you send me the slides after the call? I think we should keep the budget as it "
         "is, and look at it again in a month."}};
    const Noise noises[] = {Noise::Pink, Noise::White, Noise::Fan};
    Corpus corpus;
    unsigned seed = 1;
    for (Noise n : noises)
        for (double level : {-25.0, -40.0})
            corpus.noise.push_back(noise_only(n, level, noise_seconds, seed++));
    // The 0 level is ignored by make_noise for Dither8.
    corpus.noise.push_back(noise_only(Noise::Dither8, 0, noise_seconds, seed++));
    for (const auto& v : voices) {
        auto speech = make_speech(dir, v.voice, v.text, kSpeechDbfs);
        if (!speech) return std::unexpected(speech.error());
        // Clean clips pass no noise, so the SNR of 0 has no effect.
        corpus.clean.push_back(mix(v.voice, *speech, std::nullopt, 0, 1.5, 2.0, seed++));
        for (Noise n : noises)
            for (double snr : {10.0, 5.0})
                corpus.speech.push_back(mix(v.voice + " + " + noise_name(n) + " " +
                                                std::to_string(static_cast<int>(snr)) + "dB",
                                            *speech, n, snr, 1.5, 2.0, seed++));
    }
    return corpus;
}

}  // namespace audio_corpus
