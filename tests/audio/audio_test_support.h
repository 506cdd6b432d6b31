// Shared helpers for the audio engine's tests: a scripted voice model, a manual clock, WAV bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "meeting_audio/clock.h"
#include "meeting_audio/vad_model.h"

namespace audio_test {

// Says "speech" for the frames its script marks, then "no speech"; records what it was given.
class ScriptedModel final : public meeting_audio::VadModel {
  public:
    struct Shared {
        std::vector<bool> script;
        std::vector<std::vector<std::int16_t>> frames;
    };
    explicit ScriptedModel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    float speech_probability(std::span<const std::int16_t> frame) override {
        // The call's index is the number of frames seen so far, so the i-th call reads script[i].
        // Calls past the script's end report no speech.
        const std::size_t i = shared_->frames.size();
        shared_->frames.emplace_back(frame.begin(), frame.end());
        return i < shared_->script.size() && shared_->script[i] ? 1.0f : 0.0f;
    }

  private:
    std::shared_ptr<Shared> shared_;
};

// "S" and "N" characters to a script.
inline std::vector<bool> script(std::string_view pattern) {
    std::vector<bool> out;
    for (char c : pattern) out.push_back(c == 'S');
    return out;
}
// Scripts can be built up, e.g. script("SN") + repeat(false, 10) for eleven frames.
inline std::vector<bool> repeat(bool speech, std::size_t n) { return std::vector<bool>(n, speech); }
inline std::vector<bool> operator+(std::vector<bool> a, const std::vector<bool>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Speech wherever a frame is loud enough.
class LoudnessModel final : public meeting_audio::VadModel {
  public:
    float speech_probability(std::span<const std::int16_t> frame) override {
        double energy = 0;
        for (auto s : frame) energy += static_cast<double>(s) * s;
        // Compares the mean square with 1000², so speech means an RMS above 1000 in 16-bit units.
        // A frame of constant 1001 is speech; one of constant 1000 is not.
        return energy / static_cast<double>(frame.size()) > 1000.0 * 1000.0 ? 1.0f : 0.0f;
    }
};

// Time moves only when the test (or a sleep) moves it.
class ManualClock final : public meeting_audio::Clock {
  public:
    std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(now_.load()); }
    // Never blocks: the clock jumps by the duration, the sleep is counted, and on_sleep lets the
    // test act at that point.
    void sleep_for(std::chrono::nanoseconds d) override {
        now_ += d.count();
        ++sleeps;
        if (on_sleep) on_sleep();
    }
    void set(std::chrono::nanoseconds t) { now_ = t.count(); }
    std::atomic<std::int64_t> now_{0};
    std::atomic<int> sleeps{0};
    std::function<void()> on_sleep;
};

// A canonical WAV file's bytes.
inline std::vector<std::uint8_t> wav_bytes(std::uint16_t tag, std::uint16_t channels,
                                           std::uint32_t rate, std::uint16_t bits,
                                           const std::vector<std::uint8_t>& data,
                                           std::uint32_t declared_data = 0xFFFFFFFF) {
    // Builds a 44-byte header followed by the data. Values are copied in host byte order, so they
    // come out little-endian, as WAV needs, only on a little-endian host.
    std::vector<std::uint8_t> b;
    auto put = [&](const void* p, std::size_t n) {
        const auto* c = static_cast<const std::uint8_t*>(p);
        b.insert(b.end(), c, c + n);
    };
    auto u16 = [&](std::uint16_t v) { put(&v, 2); };
    auto u32 = [&](std::uint32_t v) { put(&v, 4); };
    const std::uint32_t data_size =
        declared_data == 0xFFFFFFFF ? static_cast<std::uint32_t>(data.size()) : declared_data;
    put("RIFF", 4);
    u32(36 + data_size);
    put("WAVEfmt ", 8);
    u32(16);
    u16(tag);
    u16(channels);
    u32(rate);
    // Byte rate and block align follow from the format: 16000 Hz, 2 channels, 16 bits gives 64000
    // bytes per second and 4 bytes per frame.
    u32(rate * channels * bits / 8);
    u16(static_cast<std::uint16_t>(channels * bits / 8));
    u16(bits);
    put("data", 4);
    u32(data_size);
    put(data.data(), data.size());
    return b;
}

template <typename T>
std::vector<std::uint8_t> as_bytes(const std::vector<T>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    // Copies the values' raw bytes in host order.
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// 16-bit PCM WAV of mono float samples.
inline std::vector<std::uint8_t> wav_s16(const std::vector<float>& samples, std::uint32_t rate,
                                         std::uint16_t channels = 1) {
    std::vector<std::int16_t> pcm;
    // Scales by 32767 and truncates toward zero, so 0.5 becomes 16383. The channels argument only
    // sets the header; samples are written as given.
    for (float x : samples) pcm.push_back(static_cast<std::int16_t>(x * 32767.0f));
    return wav_bytes(1, channels, rate, 16, as_bytes(pcm));
}

}  // namespace audio_test
