// audio_bench [--quick] [--vad-sweep]: the engine's parts side by side with library alternatives,
// as ratios.
//   resampler 48 kHz -> 16 kHz: ours vs libsamplerate (sinc fastest, medium) and soxr
//   echo canceller, 2048 taps: ours vs speexdsp on the same synthetic echo path, and on
//     espeak-ng speech through a 60 ms echo path at -6 dB with reflections
//   voice activity: ours vs WebRTC alone and speexdsp on the noise corpus (--vad-sweep: ours
//   with other noise-floor settings)
//   whole pipeline: brisko-audio-run on two 48 kHz stereo files of speech and its echo, CPU s
//     per s of audio with the canceller adapting, and the echo that reaches "me"
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "aec/echo_canceller.h"
#include "echo_corpus.h"
#include "noise_corpus.h"
#include "resample/resampler.h"
#include "source/convert.h"
#include "source/wav_reader.h"
#include "vad/noise_floor.h"
#include "vad/voice_detector.h"
#include "vad/webrtc_vad.h"
#include "vad_score.h"

namespace ma = meeting_audio;
namespace fs = std::filesystem;
using Signal = std::vector<float>;

namespace {

bool quick = false;

// Reads CPU time used by the whole process, across all its threads, as seconds. Time spent
// sleeping or waiting on I/O is not counted, so these figures measure work done rather than
// elapsed time.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Best of a few runs, in CPU seconds.
double timed(const std::function<void()>& body, int runs = 3) {
    // The starting value is so large that the first run always replaces it. Keeping the minimum
    // drops runs slowed by other load. With runs = 1 the result is simply that one run.
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const double start = cpu_now();
        body();
        best = std::min(best, cpu_now() - start);
    }
    return best;
}

// Converts a power ratio to decibels, so a ratio of 100 gives 20 dB. Clamping at 1e-30 keeps log10
// finite when the ratio is zero, which bottoms out at -300 dB.
double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

// Gaussian noise whose standard deviation is `amplitude`. The fixed seed makes each call return
// the same samples, so every contender processes identical input.
Signal white(std::size_t n, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, amplitude);
    Signal out(n);
    for (auto& x : out) x = d(rng);
    return out;
}

// ---------------------------------------------------------------- resampler
using ResampleFn = std::function<Signal(const Signal&)>;

// Feeds 480-sample chunks (10 ms at 48 kHz) through a single resampler, so filter state carries
// across chunk boundaries. The last chunk may be shorter than 480, and the outputs are
// concatenated in order.
Signal ours_resample(const Signal& in) {
    auto r = ma::make_resampler(48000);
    Signal out;
    for (std::size_t at = 0; at < in.size(); at += 480) {
        const std::span<const float> part(in.data() + at,
                                          std::min<std::size_t>(480, in.size() - at));
        const auto o = ma::resample(r, part);
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}

// Returns a closure so each row fixes its converter type once. Every call builds and deletes its
// own state, so repeated timing runs all start from the same condition.
ResampleFn src_resample(int converter) {
    return [converter](const Signal& in) {
        int error = 0;
        SRC_STATE* state = src_new(converter, 1, &error);
        Signal out;
        std::vector<float> buffer(200);
        for (std::size_t at = 0; at < in.size(); at += 480) {
            SRC_DATA data{};
            data.data_in = in.data() + at;
            data.input_frames = static_cast<long>(std::min<std::size_t>(480, in.size() - at));
            data.data_out = buffer.data();
            data.output_frames = static_cast<long>(buffer.size());
            // libsamplerate's ratio is output rate over input rate: 16000 / 48000. Each 480-frame
            // chunk yields about 160 frames, which the 200-frame buffer holds.
            data.src_ratio = 1.0 / 3.0;
            src_process(state, &data);
            // Only the first output_frames_gen frames of the buffer were written on this call.
            out.insert(out.end(), buffer.begin(), buffer.begin() + data.output_frames_gen);
        }
        src_delete(state);
        return out;
    };
}

// Uses soxr HQ quality with mono float32 in and out. Each 480-sample chunk gives about 160
// outputs, well under the 400-sample buffer, and `done` counts how many were written.
Signal soxr_resample(const Signal& in) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t s = soxr_create(48000, 16000, 1, &error, &io, &q, nullptr);
    Signal out;
    std::vector<float> buffer(400);
    for (std::size_t at = 0; at < in.size(); at += 480) {
        std::size_t done = 0;
        soxr_process(s, in.data() + at, std::min<std::size_t>(480, in.size() - at), nullptr,
                     buffer.data(), buffer.size(), &done);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(done));
    }
    soxr_delete(s);
    return out;
}

// Passband SNR: tones at whole-hertz frequencies fitted over one second of output; what the
// fit leaves over is noise and distortion.
double passband_snr(const ResampleFn& fn) {
    // Five tones of amplitude 0.15 each, so their sum peaks at no more than 0.75. All of them lie
    // below the 8 kHz Nyquist limit of the 16 kHz output.
    const std::vector<double> tones = {200, 1000, 3000, 5000, 6500};
    Signal in(48000 * 3);
    for (std::size_t i = 0; i < in.size(); ++i) {
        double x = 0;
        for (double f : tones) x += 0.15 * std::sin(2 * std::numbers::pi * f * i / 48000.0);
        in[i] = static_cast<float>(x);
    }
    const Signal out = fn(in);
    // Skips 8000 output samples (0.5 s) so the filter's start-up transient has passed, then
    // analyses 16000 samples (one second). Whole-hertz tones complete whole cycles in that second,
    // which keeps the sine and cosine projections of different tones from leaking into each other.
    // Returns 0 when the output is shorter than 1.5 s.
    const std::size_t start = 8000, n = 16000;
    if (out.size() < start + n) return 0;
    std::vector<double> fit(n, 0.0);
    for (double f : tones) {
        double a = 0, b = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = 2 * std::numbers::pi * f * static_cast<double>(i) / 16000.0;
            a += out[start + i] * std::sin(w);
            b += out[start + i] * std::cos(w);
        }
        // Over whole cycles the sum of sin² across n samples is n/2, so scaling by 2/n turns the
        // correlation into an amplitude: a pure 0.15·sin yields a = 0.15, b = 0. The pair (a, b)
        // absorbs whatever phase shift the resampler's delay introduced.
        a *= 2.0 / n;
        b *= 2.0 / n;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = 2 * std::numbers::pi * f * static_cast<double>(i) / 16000.0;
            fit[i] += a * std::sin(w) + b * std::cos(w);
        }
    }
    // `signal` is the energy of the fitted tones. `noise` is everything the fit did not explain:
    // passband ripple error, aliasing, distortion and leftover transient.
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < n; ++i) {
        signal += fit[i] * fit[i];
        noise += (out[start + i] - fit[i]) * (out[start + i] - fit[i]);
    }
    return db(signal / noise);
}

// A 11 kHz tone must not fold back into the 16 kHz output.
double alias_level(const ResampleFn& fn) {
    // 11 kHz lies above the 8 kHz output Nyquist limit, so any energy it leaves in the output is
    // an alias at 16 - 11 = 5 kHz. The first 4000 outputs (0.25 s) are skipped. Dividing by 0.125,
    // the mean power of a 0.5-amplitude sine (0.5²/2), expresses the alias relative to the input
    // tone, so -60 dB means one millionth of its power.
    Signal in(48000 * 2);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 11000.0 * i / 48000.0));
    const Signal out = fn(in);
    double e = 0;
    for (std::size_t i = 4000; i < out.size(); ++i) e += out[i] * out[i];
    return db(e / static_cast<double>(out.size() - 4000) / 0.125);
}

// Each row's CPU time (best of three on the white noise) is divided by the audio length, giving
// CPU seconds per second of audio: 0.02 s for 20 s prints 0.001. The quality figures call the
// resampler again on tone inputs, and those calls are not timed.
void bench_resampler() {
    std::printf("\n== Resampler, 48 kHz -> 16 kHz in 10 ms chunks\n");
    const Signal audio = white(48000 * (quick ? 2 : 20), 0.2f, 1);
    const double seconds = static_cast<double>(audio.size()) / 48000.0;
    struct Row {
        const char* name;
        ResampleFn fn;
    };
    const std::vector<Row> rows = {
        {"ours (windowed sinc)", ours_resample},
        {"libsamplerate SINC_FASTEST", src_resample(SRC_SINC_FASTEST)},
        {"libsamplerate SINC_MEDIUM", src_resample(SRC_SINC_MEDIUM_QUALITY)},
        {"soxr HQ", soxr_resample}};
    double ours = 0;
    std::printf("%-28s %14s %10s %12s %12s\n", "", "CPU s / s", "vs ours", "passband SNR",
                "alias (dB)");
    for (const auto& row : rows) {
        const double cpu = timed([&] { (void)row.fn(audio); }) / seconds;
        // `ours` is 0 only before the first row, so the first row (ours) becomes the denominator
        // of the "vs ours" column.
        if (ours == 0) ours = cpu;
        std::printf("%-28s %14.6f %9.2fx %10.1f dB %12.1f\n", row.name, cpu, cpu / ours,
                    passband_snr(row.fn), alias_level(row.fn));
    }
}

// ---------------------------------------------------------------- echo canceller
struct EchoCase {
    // far is what is played out, echo is far passed through the path, and mic is what the
    // canceller hears. Here mic is the echo alone, with no near talker, so all of it should be
    // removed.
    Signal far, mic, echo;
};

// Far end: white noise; echo path: a decaying random impulse response of 1500 taps, 40 late,
// about 13 dB below the far end.
EchoCase make_echo_case(std::size_t seconds) {
    EchoCase c;
    c.far = white(16000 * seconds, 0.15f, 3);
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> path(1500, 0.0f);
    // Leaving taps 0–39 at zero gives the 40-sample delay (2.5 ms at 16 kHz). The envelope decays
    // with a 250-tap time constant, so at tap 1499 it is exp(-1459/250), about 0.003 of its start.
    for (std::size_t k = 40; k < path.size(); ++k)
        path[k] = 0.02f * d(rng) * std::exp(-static_cast<float>(k - 40) / 250.0f);
    c.echo.assign(c.far.size(), 0.0f);
    // Direct convolution; the `k <= i` bound treats the far end before time zero as silence. At 20
    // s and 16 kHz this costs 320000 × 1500 = 480 million multiply-adds.
    for (std::size_t i = 0; i < c.far.size(); ++i) {
        float acc = 0;
        for (std::size_t k = 0; k < path.size() && k <= i; ++k) acc += path[k] * c.far[i - k];
        c.echo[i] = acc;
    }
    c.mic = c.echo;
    return c;
}

// Echo power over residual power across the last `last` samples, so higher dB means more echo
// removed once the canceller has settled. `out` must hold at least `last` samples and must not be
// longer than `echo`.
double erle_last_seconds(const Signal& echo, const Signal& out, std::size_t last) {
    double e = 0, r = 0;
    for (std::size_t i = out.size() - last; i < out.size(); ++i) {
        e += echo[i] * echo[i];
        r += out[i] * out[i];
    }
    return db(e / r);
}

void bench_echo() {
    const std::size_t seconds = quick ? 3 : 20;
    std::printf(
        "\n== Echo canceller, 2048 taps, %zu s of white-noise far end, 1500-tap echo path\n",
        seconds);
    const EchoCase c = make_echo_case(seconds);
    Signal ours_out, speex_out;
    const double ours_cpu = timed(
        [&] {
            auto ec = ma::make_echo_canceller(2048);
            // Clearing at the start of the body keeps only one run's output in ours_out, whatever
            // count timed() is given.
            ours_out.clear();
            // Only whole 256-sample frames are processed, so a tail shorter than 256 is dropped
            // and the output can be shorter than mic.
            for (std::size_t at = 0; at + 256 <= c.mic.size(); at += 256) {
                const auto o =
                    ma::cancel_echo(ec, {c.mic.data() + at, 256}, {c.far.data() + at, 256});
                ours_out.insert(ours_out.end(), o.begin(), o.end());
            }
        },
        1);
    const double speex_cpu = timed(
        [&] {
            // A frame size of 256 and a 2048-sample filter match our canceller, and the sample
            // rate is set to 16 kHz so both handle the same signal.
            SpeexEchoState* st = speex_echo_state_init(256, 2048);
            int rate = 16000;
            speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
            speex_out.clear();
            std::vector<spx_int16_t> rec(256), play(256), out(256);
            for (std::size_t at = 0; at + 256 <= c.mic.size(); at += 256) {
                for (std::size_t j = 0; j < 256; ++j) {
                    // speexdsp works on 16-bit integers, so the floats are scaled by 32767 and
                    // rounded. The output is scaled back by the same factor, so both cancellers'
                    // residuals are compared on one scale.
                    rec[j] = static_cast<spx_int16_t>(std::lround(c.mic[at + j] * 32767.0f));
                    play[j] = static_cast<spx_int16_t>(std::lround(c.far[at + j] * 32767.0f));
                }
                speex_echo_cancellation(st, rec.data(), play.data(), out.data());
                for (auto s : out) speex_out.push_back(static_cast<float>(s) / 32767.0f);
            }
            speex_echo_state_destroy(st);
        },
        1);
    const double audio = static_cast<double>(c.mic.size()) / 16000.0;
    const std::size_t last = 16000 * 2;
    std::printf("%-22s %12s %10s %26s\n", "", "CPU s / s", "vs ours", "echo reduction, last 2 s");
    // Ours is the reference, so its ratio is printed as 1.0. The speex ratio is speex CPU divided
    // by ours.
    std::printf("%-22s %12.5f %9.2fx %23.1f dB\n", "ours (PNLMS)", ours_cpu / audio, 1.0,
                erle_last_seconds(c.echo, ours_out, last));
    std::printf("%-22s %12.5f %9.2fx %23.1f dB\n", "speexdsp (MDF)", speex_cpu / audio,
                speex_cpu / ours_cpu, erle_last_seconds(c.echo, speex_out, last));
}

// Speech through a real-looking echo path: how fast each canceller finds the echo.
void bench_echo_speech() {
    std::printf(
        "\n== Echo canceller, 2048 taps, espeak-ng speech, 60 ms echo path at -6 dB with "
        "reflections\n");
    auto far = echo_corpus::far_talker(16000);
    // far_talker returns either samples or an error message. If the speech can't be produced, this
    // section prints the reason and the remaining benches still run.
    if (!far) {
        std::printf("skipped: %s\n", far.error().c_str());
        return;
    }
    const Signal echo = echo_corpus::echo_of(*far, {60.0}, 16000);
    // Whole 256-sample frames only. `audio` below counts just these processed samples, so the
    // CPU-per-second figures match the work that was actually done.
    const std::size_t frames = far->size() / 256;
    Signal ours_out, speex_out;
    const double ours_cpu = timed(
        [&] {
            auto ec = ma::make_echo_canceller(2048);
            ours_out.clear();
            for (std::size_t f = 0; f < frames; ++f) {
                auto o =
                    ma::cancel_echo(ec, {echo.data() + f * 256, 256}, {far->data() + f * 256, 256});
                ours_out.insert(ours_out.end(), o.begin(), o.end());
            }
        },
        quick ? 1 : 3);
    const double speex_cpu = timed(
        [&] {
            SpeexEchoState* st = speex_echo_state_init(256, 2048);
            int rate = 16000;
            speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
            speex_out.clear();
            std::vector<spx_int16_t> rec(256), play(256), out(256);
            for (std::size_t f = 0; f < frames; ++f) {
                for (std::size_t j = 0; j < 256; ++j) {
                    rec[j] = static_cast<spx_int16_t>(std::lround(echo[f * 256 + j] * 32767.0f));
                    play[j] = static_cast<spx_int16_t>(std::lround((*far)[f * 256 + j] * 32767.0f));
                }
                speex_echo_cancellation(st, rec.data(), play.data(), out.data());
                for (auto v : out) speex_out.push_back(static_cast<float>(v) / 32767.0f);
            }
            speex_echo_state_destroy(st);
        },
        quick ? 1 : 3);
    const double audio = static_cast<double>(frames * 256) / 16000.0;
    // Residual power over echo power between `from` and `to` seconds. This is the inverse of
    // erle_last_seconds, so more negative means more echo removed: a residual at 1% of the echo
    // prints -20 dB. `b` is capped at the output size, so passing `audio` as the end stays in
    // range. The 0–2 s window shows how fast each canceller converges, and the later window shows
    // the settled level.
    auto erle = [&](const Signal& out, double from, double to) {
        const auto a = static_cast<std::size_t>(from * 16000),
                   b = std::min(out.size(), static_cast<std::size_t>(to * 16000));
        double e = 0, r = 0;
        for (std::size_t i = a; i < b; ++i) {
            e += echo[i] * echo[i];
            r += out[i] * out[i];
        }
        return db(r / e);
    };
    std::printf("%-22s %12s %10s %12s %12s\n", "", "CPU s / s", "vs ours", "echo 0-2 s",
                "echo after 2 s");
    std::printf("%-22s %12.5f %9.2fx %9.1f dB %11.1f dB\n", "ours (PNLMS)", ours_cpu / audio, 1.0,
                erle(ours_out, 0, 2), erle(ours_out, 2, audio));
    std::printf("%-22s %12.5f %9.2fx %9.1f dB %11.1f dB\n", "speexdsp (MDF)", speex_cpu / audio,
                speex_cpu / ours_cpu, erle(speex_out, 0, 2), erle(speex_out, 2, audio));
}

// ---------------------------------------------------------------- voice activity
class SpeexVad final : public ma::VadModel {
  public:
    // State is built for 256-sample frames at 16 kHz with VAD enabled. speex_preprocess_run
    // returns a yes/no decision, so the reported probability is always exactly 0 or 1.
    SpeexVad() : st_(speex_preprocess_state_init(256, 16000)) {
        int on = 1;
        speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_VAD, &on);
    }
    // The object owns st_ and frees it here.
    ~SpeexVad() override { speex_preprocess_state_destroy(st_); }
    float speech_probability(std::span<const std::int16_t> frame) override {
        // The frame is copied because the preprocessor takes a mutable pointer and works on the
        // samples in place.
        std::vector<spx_int16_t> copy(frame.begin(), frame.end());
        return speex_preprocess_run(st_, copy.data()) ? 1.0f : 0.0f;
    }

  private:
    SpeexPreprocessState* st_;
};

// `make` is called once per clip, so every clip starts from a fresh model with no state carried
// over from the previous clip.
struct VadRow {
    std::string name;
    ma::VadModelFactory make;
};

struct VadSummary {
    double us_per_frame = 0;
    double recall_decided_10 = 0, recall_sent_10 = 0, recall_sent_5 = 0;
    double fp_25 = 0, fp_40 = 0, fp_dither = 0;  // worst speech share over the noises
    std::size_t noise_chunks = 0;
    // Starts at -1e9 so the first chunk always replaces it. It keeps that value when no 10 dB clip
    // produced a chunk.
    double overrun_s = -1e9;  // longest chunk minus its clip's speech span, 10 dB clips
};

// Scores every noise clip and every speech clip, each with a fresh model. CPU time covers all of
// the scoring, divided by total frames to give microseconds per frame. corpus.clean is not used
// here. The recall fractions divide by the summed true-speech frames of each group.
VadSummary summarise(const audio_corpus::Corpus& corpus, const ma::VadModelFactory& make) {
    VadSummary out;
    std::size_t frames = 0;
    const double start = cpu_now();
    for (const auto& clip : corpus.noise) {
        const auto score = audio_corpus::score_clip(clip, make());
        frames += score.frames;
        out.noise_chunks += score.chunks.size();
        // The reference selects a bucket by clip name: names starting "dither", names ending "-25
        // dBFS", and all other noise clips under the -40 column. One max() then updates whichever
        // field was picked.
        double& worst = clip.name.starts_with("dither")   ? out.fp_dither
                        : clip.name.ends_with("-25 dBFS") ? out.fp_25
                                                          : out.fp_40;
        worst = std::max(worst, score.speech_share());
    }
    std::size_t truth10 = 0, decided10 = 0, sent10 = 0, truth5 = 0, sent5 = 0;
    for (const auto& clip : corpus.speech) {
        const auto score = audio_corpus::score_clip(clip, make());
        frames += score.frames;
        if (clip.name.ends_with(" 10dB")) {
            truth10 += score.truth_frames;
            decided10 += score.truth_decided;
            sent10 += score.truth_sent;
            for (const auto& c : score.chunks)
                out.overrun_s = std::max(out.overrun_s,
                                         (static_cast<double>(c.ms) -
                                          static_cast<double>(clip.speech_frames * ma::kFrameMs)) /
                                             1000.0);
        } else {
            // Every speech clip not named " 10dB" counts toward the 5 dB recall.
            truth5 += score.truth_frames;
            sent5 += score.truth_sent;
        }
    }
    out.us_per_frame = (cpu_now() - start) / static_cast<double>(frames) * 1e6;
    out.recall_decided_10 = static_cast<double>(decided10) / static_cast<double>(truth10);
    out.recall_sent_10 = static_cast<double>(sent10) / static_cast<double>(truth10);
    out.recall_sent_5 = static_cast<double>(sent5) / static_cast<double>(truth5);
    return out;
}

void print_vad_table(const audio_corpus::Corpus& corpus, const std::vector<VadRow>& rows) {
    std::printf("%-40s %9s %9s %9s %9s %8s %8s %8s %7s %9s\n", "", "us/frame", "rec10 dec",
                "rec10 sent", "rec5 sent", "FP -25", "FP -40", "FP dith", "chunks", "overrun");
    for (const auto& row : rows) {
        // summarise runs the whole corpus once per row, so a longer table costs proportionally
        // more time.
        const VadSummary s = summarise(corpus, row.make);
        std::printf("%-40s %9.2f %8.1f%% %9.1f%% %8.1f%% %7.1f%% %7.1f%% %7.1f%% %7zu %8.2fs\n",
                    row.name.c_str(), s.us_per_frame, 100 * s.recall_decided_10,
                    100 * s.recall_sent_10, 100 * s.recall_sent_5, 100 * s.fp_25, 100 * s.fp_40,
                    100 * s.fp_dither, s.noise_chunks, s.overrun_s);
    }
}

void bench_vad(const fs::path& dir, bool sweep) {
    std::printf(
        "\n== Voice activity on the noise corpus (%s of each noise; two voices at 10 and 5 dB SNR "
        "over pink, white and fan noise)\n",
        quick ? "10 s" : "30 s");
    std::printf(
        "rec10 dec: speech frames the model finds at 10 dB SNR; rec sent: those the detector "
        "sends (pre-roll and hangover included); FP: worst share of frames called speech in "
        "noise alone; chunks: chunks sent for noise alone; overrun: longest chunk minus the "
        "speech it holds\n");
    // The corpus is built in the directory that main made, with 10 or 30 s of each noise. If it
    // fails, this section prints the reason and returns.
    auto corpus = audio_corpus::make_corpus(dir, quick ? 10.0 : 30.0);
    if (!corpus) {
        std::printf("skipped: %s\n", corpus.error().c_str());
        return;
    }
    std::vector<VadRow> rows = {
        {"WebRTC alone, aggressiveness 3 (before)", [] { return ma::make_webrtc_vad_model(3); }},
        {"WebRTC alone, aggressiveness 0", [] { return ma::make_webrtc_vad_model(0); }},
        {"speexdsp preprocessor", [] { return std::make_unique<SpeexVad>(); }},
        {"WebRTC 3 + noise floor (used)", [] { return ma::make_webrtc_vad_model(); }}};
    print_vad_table(*corpus, rows);
    if (!sweep) return;

    std::printf("\n-- the model used, clip by clip\n%-28s %8s %9s %9s %7s %10s\n", "", "speech",
                "rec dec", "rec sent", "chunks", "longest");
    // Iterates over pointers to the three clip lists so one loop body serves all of them. The
    // clean clips appear only in this per-clip listing.
    for (const auto* clips : {&corpus->noise, &corpus->clean, &corpus->speech})
        for (const auto& clip : *clips) {
            const auto score = audio_corpus::score_clip(clip, ma::make_webrtc_vad_model());
            std::uint64_t longest = 0;
            for (const auto& c : score.chunks) longest = std::max(longest, c.ms);
            std::printf("%-28s %7.1f%% %8.1f%% %8.1f%% %7zu %8.2f s (speech %.2f s)\n",
                        clip.name.c_str(), 100 * score.speech_share(), 100 * score.decided_recall(),
                        100 * score.sent_recall(), score.chunks.size(),
                        static_cast<double>(longest) / 1000.0,
                        static_cast<double>(clip.speech_frames * ma::kFrameMs) / 1000.0);
        }

    std::printf("\n-- noise floor settings around the ones used\n");
    rows.clear();
    // Each variant copies the settings in use and changes a single field, so each row differs from
    // them in one setting only.
    const ma::NoiseFloorSettings base = ma::kNoiseFloorSettings;
    // Returns a factory that captures the aggressiveness and settings by value. Every row
    // therefore keeps its own values after the loop variables change.
    auto gated = [](int aggressiveness, ma::NoiseFloorSettings s) {
        return [aggressiveness, s] {
            return ma::make_noise_gated_model(ma::make_webrtc_vad_model(aggressiveness), s);
        };
    };
    for (float hz : {0.0f, 100.0f, 200.0f, 300.0f, 500.0f}) {
        auto s = base;
        s.highpass_hz = hz;
        rows.push_back({"high-pass " + std::to_string(static_cast<int>(hz)) + " Hz", gated(3, s)});
    }
    for (float margin : {3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 10.0f}) {
        auto s = base;
        s.margin_db = margin;
        // std::to_string of a float gives six decimals, and the first four characters keep labels
        // such as "3.00" or "10.0".
        rows.push_back({"margin " + std::to_string(margin).substr(0, 4) + " dB", gated(3, s)});
    }
    for (std::size_t windows : {2u, 4u, 8u, 12u}) {
        auto s = base;
        s.windows = windows;
        rows.push_back(
            {"floor over " + std::to_string(windows * s.window_frames * 16) + " ms", gated(3, s)});
    }
    for (float smoothing : {0.0f, 0.5f, 0.85f}) {
        auto s = base;
        s.smoothing = smoothing;
        rows.push_back({"smoothing " + std::to_string(smoothing).substr(0, 4), gated(3, s)});
    }
    // Aggressiveness 0–2 with the settings in use. Level 3 with those settings is already the
    // "used" row above.
    for (int a = 0; a <= 2; ++a)
        rows.push_back({"WebRTC " + std::to_string(a) + " + noise floor", gated(a, base)});
    print_vad_table(*corpus, rows);
}

// ---------------------------------------------------------------- whole pipeline
void write_wav(const fs::path& path, const Signal& stereo, std::uint32_t rate) {
    // Writes interleaved stereo as 16-bit PCM behind a 44-byte header. Clamping to [-1, 1] first
    // makes out-of-range samples saturate, and the cast truncates toward zero.
    std::vector<std::int16_t> pcm;
    for (float x : stereo)
        pcm.push_back(static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    const std::uint32_t bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size counts everything after this field: 4 bytes of "WAVE", the 24-byte fmt chunk
    // and the 8-byte data chunk header, hence 36 plus the sample bytes.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    // The fmt chunk: 16 bytes long, format 1 (PCM), 2 channels, then the rate. Byte rate is rate ×
    // 4 (two channels of two bytes each), so 48000 gives 192000, and block align is 4 with 16 bits
    // per sample.
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

void bench_pipeline(const fs::path& dir) {
    const std::size_t seconds = quick ? 15 : 60;
    std::printf("\n== Whole pipeline: two %zu s 48 kHz stereo files at full speed\n", seconds);
    // The system audio: "them" talking on and off; the microphone: its echo through a 60 ms
    // path at -6 dB with reflections, and "me" now and then, once over "them".
    auto far = echo_corpus::far_talker(48000);
    auto near = echo_corpus::near_talker(48000);
    if (!far || !near) {
        std::printf("skipped: %s\n", (far ? near.error() : far.error()).c_str());
        return;
    }
    const std::size_t n = 48000 * seconds;
    Signal played(n, 0.0f), local(n, 0.0f);
    // Copies of the far talk start at 0.5 s, each separated by a 3 s gap. With 5 s of speech they
    // start at 0.5, 8.5, 16.5 s and so on, and the last copy is cut at n.
    for (std::size_t at = 48000 / 2; at < n; at += far->size() + 48000 * 3)
        for (std::size_t i = 0; i < far->size() && at + i < n; ++i) played[at + i] = (*far)[i];
    std::vector<std::pair<double, double>> near_spans;  // seconds
    // The near talker starts at 8 s and then every 20 s, which gives 8, 28 and 48 s in the full
    // run and only 8 s in quick mode.
    for (std::size_t at = 48000 * 8; at < n; at += 48000 * 20) {
        for (std::size_t i = 0; i < near->size() && at + i < n; ++i) local[at + i] = (*near)[i];
        // The span ends 1 s after the talk so that chunks running on past it (hangover) still
        // count as "me".
        near_spans.emplace_back(at / 48000.0, (at + near->size()) / 48000.0 + 1.0);
    }
    // Assumes echo_of returns at least n samples, because the loop below indexes mic up to n.
    Signal mic = echo_corpus::echo_of(played, {60.0}, 48000);
    for (std::size_t i = 0; i < n; ++i) mic[i] += local[i];
    Signal system_stereo(2 * n), mic_stereo(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        system_stereo[2 * i] = system_stereo[2 * i + 1] = played[i];
        mic_stereo[2 * i] = mic_stereo[2 * i + 1] = mic[i];
    }
    write_wav(dir / "system.wav", system_stereo, 48000);
    write_wav(dir / "mic.wav", mic_stereo, 48000);
    for (const char* flags : {"", "--no-echo-cancel "}) {
        // Merging stderr into stdout lets one read loop catch both the chunk lines and the
        // cpu_seconds line, whichever stream they are written to.
        const std::string cmd = std::string(BRISKO_AUDIO_RUN) + " " + flags + "--mic '" +
                                (dir / "mic.wav").string() + "' --system '" +
                                (dir / "system.wav").string() + "' 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) {
            std::printf("brisko-audio-run failed\n");
            return;
        }
        // "Me" chunks that lie outside every stretch of "me" talking are echo.
        double cpu = 0, echo_ms = 0, me_ms = 0;
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            unsigned long long start = 0, speech = 0;
            unsigned seq = 0;
            std::size_t samples = 0;
            // Matches only "me" chunk lines written with exactly this field order, and all four
            // fields must be read.
            if (std::sscanf(line,
                            "{\"type\":\"chunk\",\"stream\":\"me\",\"seq\":%u,\"start_ms\":%llu,"
                            "\"speech_ms\":%llu,\"samples\":%zu}",
                            &seq, &start, &speech, &samples) == 4) {
                // A chunk covers start_ms onward for samples / 16000 seconds. If it overlaps any
                // near span at all, its speech milliseconds count as "me"; otherwise they count as
                // echo.
                const double from = start / 1000.0;
                bool near_talk = false;
                for (auto [a, b] : near_spans)
                    near_talk |= from < b && from + samples / 16000.0 > a;
                (near_talk ? me_ms : echo_ms) += static_cast<double>(speech);
            }
            // Tried on every line; only a line beginning {"cpu_seconds": sets cpu. If no such line
            // appears, cpu stays 0 and the target reads "met".
            std::sscanf(line, "{\"cpu_seconds\":%lf", &cpu);
        }
        pclose(p);
        // The empty flag string runs first, so the first line printed is with echo cancelling on.
        // A target of 0.05 CPU s per s allows 3 s of CPU for 60 s of audio.
        std::printf(
            "%-22s %8.4f CPU s per s of audio (target < 0.05: %s); \"me\" speech: %6.0f ms "
            "with me talking, %6.0f ms of echo alone\n",
            *flags ? "echo cancelling off" : "echo cancelling on", cpu / seconds,
            cpu / seconds < 0.05 ? "met" : "MISSED", me_ms, echo_ms);
    }
}

}  // namespace

// Flags may appear anywhere on the command line and unknown arguments are ignored. mkdtemp
// replaces the XXXXXX in the writable buffer and creates the directory there. The VAD corpus and
// the pipeline's WAV files share this directory, and the sections run in this fixed order.
int main(int argc, char** argv) {
    bool sweep = false;
    for (int i = 1; i < argc; ++i) {
        quick |= std::string(argv[i]) == "--quick";
        sweep |= std::string(argv[i]) == "--vad-sweep";
    }
    std::string pattern = (fs::temp_directory_path() / "brisko-audio-bench-XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    bench_resampler();
    bench_echo();
    bench_echo_speech();
    bench_vad(dir, sweep);
    bench_pipeline(dir);
    // BRISKO_BENCH_KEEP=1 keeps the generated files, to replay them with brisko-audio-run.
    if (!std::getenv("BRISKO_BENCH_KEEP"))
        fs::remove_all(dir);
    else
        std::printf("kept %s\n", dir.c_str());
    return 0;
}
