/*
 * Makes spoken test signals and their echoes. `speak` synthesizes each voice, rate and text once
 * into a process-wide scratch folder, caches the result, and hands back a copy rescaled to the
 * asked RMS over its speech span. `talker` chains sentences with pauses, `echo_of` mixes three
 * delayed, scaled copies of what was played, and `speech_span` finds where a clean signal is loud.
 */
#include "echo_corpus.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include "speech_corpus.h"

namespace echo_corpus {
namespace {

namespace fs = std::filesystem;

// One scratch folder per test process, gone at exit.
struct Scratch {
    // mkdtemp rewrites the XXXXXX in the string's own buffer; on failure `path` stays empty and
    // `speak` reports that.
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "brisko-echo-corpus-XXXXXX").string();
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        // The error_code overload keeps teardown at process exit from throwing.
        if (!path.empty()) fs::remove_all(path, ignored);
    }
    fs::path path;
};

Signal join(const std::vector<Signal>& parts, std::uint32_t rate) {
    Signal out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
        // Pauses are rate / 4 zeros, 12000 samples (250 ms) at 48 kHz, and one also follows the
        // last sentence.
        out.insert(out.end(), rate / 4, 0.0f);  // a breath between sentences
    }
    return out;
}

std::expected<Signal, std::string> talker(const std::string& voice,
                                          const std::vector<std::string>& sentences,
                                          std::uint32_t rate) {
    std::vector<Signal> parts;
    for (const auto& s : sentences) {
        auto part = speak(voice, s, rate);
        // The first sentence that fails ends the whole talker with its error.
        if (!part) return part;
        parts.push_back(std::move(*part));
    }
    return join(parts, rate);
}

}  // namespace

std::expected<Signal, std::string> speak(const std::string& voice, const std::string& text,
                                         std::uint32_t rate, float rms) {
    static Scratch scratch;
    static std::mutex mutex;
    static std::map<std::string, Signal> made;
    // The lock is held through synthesis, so two callers never make the same key twice and
    // `made.size()` stays a unique file name.
    std::lock_guard lock(mutex);
    const std::string key = voice + "|" + std::to_string(rate) + "|" + text;
    auto found = made.find(key);
    if (found == made.end()) {
        if (scratch.path.empty()) return std::unexpected("no scratch folder");
        auto spoken =
            speech_corpus::speak(scratch.path / std::to_string(made.size()), voice, text, rate);
        if (!spoken) return std::unexpected(spoken.error());
        found = made.emplace(key, std::move(*spoken)).first;
    }
    // Scaling works on a copy, so the cache keeps the unscaled speech for other RMS values.
    Signal signal = found->second;
    const Span voiced = speech_span(signal);
    double energy = 0;
    for (std::size_t i = voiced.begin; i < voiced.end; ++i) energy += signal[i] * signal[i];
    // An empty span divides by 1 rather than 0, and a silent signal gets a gain of rms / 1e-9 but
    // stays all zeros.
    const double now = std::sqrt(energy / std::max<double>(1.0, voiced.end - voiced.begin));
    const auto gain = static_cast<float>(rms / std::max(now, 1e-9));
    for (float& x : signal) x *= gain;
    return signal;
}

std::expected<Signal, std::string> far_talker(std::uint32_t rate) {
    return talker("en-us",
                  {"Thanks everyone for joining, let us go through the numbers for this quarter.",
                   "The launch moved to next Tuesday because the review found two open issues.",
                   "Sales in the north grew by twelve percent, the south stayed flat."},
                  rate);
}

std::expected<Signal, std::string> near_talker(std::uint32_t rate) {
    return talker("en+f3", {"Sorry to cut in, could you send me the slides after the call please?"},
                  rate);
}

Signal echo_of(const Signal& played, const EchoPath& path, std::uint32_t rate) {
    struct Tap {
        double ms;
        float gain;
    };
    const Tap taps[] = {
        {path.delay_ms, 0.5f}, {path.delay_ms + 2.5, 0.25f}, {path.delay_ms + 6.0, 0.125f}};
    Signal out(played.size(), 0.0f);
    for (const auto& tap : taps) {
        // For example, a 60 ms delay at 48 kHz gives taps at 2880, 3000 and 3168 samples.
        const auto lag = static_cast<std::size_t>(std::lround(tap.ms * rate / 1000.0));
        for (std::size_t i = lag; i < played.size(); ++i) out[i] += tap.gain * played[i - lag];
    }
    return out;
}

Span speech_span(const Signal& clean) {
    float peak = 0.0f;
    for (float x : clean) peak = std::max(peak, std::abs(x));
    // An all-zero signal has a floor of 0, so no sample passes and the span stays {0, 0}.
    const float floor = peak * 0.01f;  // -40 dB
    Span span;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        if (std::abs(clean[i]) <= floor) continue;
        // `end` is 0 only before the first loud sample, since every loud sample sets it to at
        // least 1.
        if (span.end == 0) span.begin = i;
        span.end = i + 1;
    }
    return span;
}

}  // namespace echo_corpus
