/*
 * Parses a RIFF/WAVE byte buffer into interleaved float samples. decode_wav walks the chunks after
 * the 12-byte header and checks each fmt chunk with check_format. On the first data chunk it
 * converts every whole frame through decode_sample, using the last fmt chunk seen before it.
 * Errors come back as text and leave `out` untouched, while success replaces `out` entirely.
 */
#include "source/wav_decode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "resample/resampler.h"

namespace meeting_audio {
namespace {

// Little-endian reads; the callers check that the bytes at `at` lie inside the buffer.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// Enough channels for any real recording; more is taken as a damaged header.
constexpr std::uint16_t kMaxChannels = 64;

// Holds the fmt fields that check_format and decode_sample rely on; tag is rewritten for
// extensible files.
struct Format {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
};

// Converts one sample at p to float. Integer formats map into [-1, 1), and floats pass through
// with non-finite values turned to 0.
float decode_sample(const std::uint8_t* p, const Format& f) {
    if (f.tag == kFormatFloat) {
        if (f.bits == 32) {
            float v;
            // The bytes are assembled in file order before the bit pattern is copied into the
            // float, so the host's byte order does not matter.
            std::uint32_t raw = static_cast<std::uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16) |
                                (static_cast<std::uint32_t>(p[3]) << 24);
            std::memcpy(&v, &raw, 4);
            return std::isfinite(v) ? v : 0.0f;
        }
        std::uint64_t raw = 0;
        for (int i = 7; i >= 0; --i) raw = (raw << 8) | p[i];
        double v;
        std::memcpy(&v, &raw, 8);
        // Non-finite or out-of-range samples would poison the filters downstream.
        if (!std::isfinite(v)) return 0.0f;
        // Clamping to ±1e30, well inside float's range, keeps the narrowed value finite: 1e300
        // becomes 1e30 rather than infinity.
        return static_cast<float>(std::clamp(v, -1e30, 1e30));
    }
    switch (f.bits) {
        case 8:  // WAV keeps 8-bit samples unsigned
            // Byte 0 gives -1.0, 128 gives 0, and 255 gives 0.9921875.
            return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
        case 16:
            return static_cast<float>(static_cast<std::int16_t>(p[0] | (p[1] << 8))) / 32768.0f;
        case 24: {
            // The three bytes go in the top of a 32-bit word, and the shift right by 8
            // sign-extends: bytes 00 00 80 give 0x80000000, then -8388608, which is -1.0.
            std::int32_t v = static_cast<std::int32_t>((static_cast<std::uint32_t>(p[2]) << 24) |
                                                       (p[1] << 16) | (p[0] << 8)) >>
                             8;
            return static_cast<float>(v) / 8388608.0f;
        }
        default: {
            std::int32_t v =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (p[1] << 8) |
                                          (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
            // Only 32-bit PCM reaches here, and 2^-31 maps the most negative value to exactly
            // -1.0.
            return static_cast<float>(v) * 0x1p-31f;
        }
    }
}

// A null result means decode_sample can handle the format. An extensible tag still here means its
// sub-format was neither PCM nor float, or the chunk was too short to hold it.
std::optional<std::string> check_format(Format& f) {
    if (f.tag == kFormatExtensible) return "unsupported extensible sub-format";
    if (f.tag != kFormatPcm && f.tag != kFormatFloat)
        return "unsupported WAV format tag " + std::to_string(f.tag);
    if (f.channels == 0) return "the file has no channels";
    if (f.channels > kMaxChannels) return "too many channels (" + std::to_string(f.channels) + ")";
    if (f.rate == 0) return "the sample rate is 0";
    if (f.rate < kMinSampleRate || f.rate > kMaxSampleRate)
        return "the sample rate of " + std::to_string(f.rate) + " Hz is outside 8000-384000 Hz";
    if (f.tag == kFormatPcm && f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32)
        return "unsupported sample size of " + std::to_string(f.bits) + " bits";
    if (f.tag == kFormatFloat && f.bits != 32 && f.bits != 64)
        return "unsupported float sample size of " + std::to_string(f.bits) + " bits";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_wav(std::span<const std::uint8_t> b, WavData& out) {
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return std::string("not a WAV file");
    std::optional<Format> format;
    std::size_t at = 12;
    // Each chunk is an 8-byte header (a four-letter id and a little-endian size) followed by its
    // body; unknown chunks are skipped.
    while (at + 8 <= b.size()) {
        const std::uint32_t size = u32_at(b, at + 4);
        const std::size_t body = at + 8;
        const std::size_t available = b.size() - body;
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0) {
            // Both the declared size and the bytes actually present must cover the 16-byte basic
            // fmt body.
            if (size < 16 || available < 16) return std::string("the format header is truncated");
            // Channels are at +2, the rate at +4 and bits per sample at +14; the byte rate and
            // block align between them are not read.
            Format f{u16_at(b, body), u16_at(b, body + 2), u32_at(b, body + 4),
                     u16_at(b, body + 14)};
            // Without the 40-byte extension the tag stays extensible and check_format refuses it.
            if (f.tag == kFormatExtensible && size >= 40 && available >= 40) {
                // The sub-format GUID starts with the plain format tag.
                f.tag = u16_at(b, body + 24);
                // Any other sub-format is marked extensible again, so it is refused with the
                // sub-format message.
                if (f.tag != kFormatPcm && f.tag != kFormatFloat) f.tag = kFormatExtensible;
            }
            if (auto error = check_format(f)) return error;
            // A later fmt chunk replaces this one.
            format = f;
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            if (!format) return std::string("the data comes before the format header");
            // check_format has made bits a multiple of 8 and channels at least 1, so frame_bytes
            // is never 0; 16-bit stereo gives 4.
            const std::size_t sample_bytes = format->bits / 8;
            const std::size_t frame_bytes = sample_bytes * format->channels;
            // A recording cut short keeps what was written.
            const std::size_t length = std::min<std::size_t>(size, available);
            // Partial frames are dropped: 1003 bytes of 16-bit stereo give 250 frames, and the
            // last 3 bytes go unused.
            const std::size_t frames = length / frame_bytes;
            // Reset here so nothing from an earlier decode into the same object survives.
            out = WavData{};
            out.sample_rate = format->rate;
            out.channels = format->channels;
            out.samples.reserve(frames * format->channels);
            const std::uint8_t* p = b.data() + body;
            for (std::size_t i = 0; i < frames * format->channels; ++i, p += sample_bytes)
                out.samples.push_back(decode_sample(p, *format));
            // Only the first data chunk is read; any chunks after it are ignored.
            return std::nullopt;
        }
        // Chunks are padded to an even size.
        const std::uint64_t next = static_cast<std::uint64_t>(body) + size + (size & 1);
        // A chunk claiming more than remains ends the walk instead of reading past the buffer.
        if (next > b.size()) break;
        at = static_cast<std::size_t>(next);
    }
    // Reached when the chunks run out before a data chunk; the message depends on whether a valid
    // fmt chunk came first.
    return std::string(format ? "the file has no audio data" : "the format header is missing");
}

}  // namespace meeting_audio
