/*
 * Tests WAV decoding and the file capture sources. A table of hand-made byte images either decodes
 * to exact float samples, rate and channels or is refused with a message, and a seed corpus is
 * replayed through decode_wav. File sources are checked for the size of their 10 ms chunks and the
 * mono mix, for pacing by speed against a manual clock, for stopping on a flag, and for "{path}:
 * {what}" errors, both alone and as one file of a pair. A pair must send each stream's own chunks
 * until its file ends. A last test covers the channel's wait_below, which lets a sender wait until
 * fewer values are queued.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "audio_test_support.h"
#include "meeting_audio/source.h"
#include "source/wav_reader.h"
#include "testing/corpus.h"
#include "testing/temp_dir.h"

namespace ma = meeting_audio;
namespace fs = std::filesystem;
using audio_test::as_bytes;
using audio_test::wav_bytes;

namespace {

// A temporary folder of WAV files.
struct WavDir {
    // The ofstream is a temporary that closes at the end of the statement, so the file is complete
    // before its path is returned.
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const auto file = (path / name).string();
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return file;
    }
    // dir must be declared before path, because members are initialised in declaration order and
    // path is read from dir.
    brisko::test::TempDir dir{"wav"};
    fs::path path = dir.path();
};

// Its vector<double> parameter gives the f64 case's braced list a double element type before the
// list reaches as_bytes.
std::vector<std::uint8_t> f64_bytes(std::vector<double> v) { return as_bytes(v); }

}  // namespace

struct WavCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::vector<float>> samples;  // none: an error
    // rate and channels are compared only when samples are expected.
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

class WavReader : public testing::TestWithParam<WavCase> {};

TEST_P(WavReader, DecodesOrRefuses) {
    const auto& c = GetParam();
    const auto wav = ma::parse_wav(c.bytes);
    // Success must match the case; on a mismatch the parser's own error text is printed.
    ASSERT_EQ(wav.has_value(), c.samples.has_value()) << (wav ? "" : wav.error());
    if (!wav) {
        // A refusal must carry a non-empty message.
        EXPECT_FALSE(wav.error().empty());
        return;
    }
    EXPECT_EQ(wav->samples, *c.samples);
    EXPECT_EQ(wav->sample_rate, c.rate);
    EXPECT_EQ(wav->channels, c.channels);
}

// Expected floats by format: s16 divides by 32768 (16384 gives 0.5); u8 is (v - 128) / 128 (192
// gives 0.5); s24 is read little-endian, so 00 00 80 is -8388608, which gives -1; f32 values pass
// through without clamping (-2.0 stays -2.0); f64 is narrowed to float. In truncated_data, three
// int16 values over two channels make one whole frame, so the third value is dropped.
INSTANTIATE_TEST_SUITE_P(
    Files, WavReader,
    testing::Values(
        WavCase{"s16_stereo", wav_bytes(1, 2, 48000, 16, as_bytes(std::vector<std::int16_t>{-32768, 16384})),
                std::vector<float>{-1.0f, 0.5f}, 48000, 2},
        WavCase{"u8", wav_bytes(1, 1, 8000, 8, {0, 128, 192}), std::vector<float>{-1.0f, 0.0f, 0.5f}, 8000, 1},
        WavCase{"s24", wav_bytes(1, 1, 16000, 24, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}),
                std::vector<float>{-1.0f, 8388607.0f / 8388608.0f}, 16000, 1},
        WavCase{"s32", wav_bytes(1, 1, 16000, 32, as_bytes(std::vector<std::int32_t>{INT32_MIN})),
                std::vector<float>{-1.0f}, 16000, 1},
        WavCase{"f32", wav_bytes(3, 1, 44100, 32, as_bytes(std::vector<float>{0.25f, -2.0f})),
                std::vector<float>{0.25f, -2.0f}, 44100, 1},
        WavCase{"f64", wav_bytes(3, 1, 44100, 64, f64_bytes({0.125, -0.5})),
                std::vector<float>{0.125f, -0.5f}, 44100, 1},
        // A recording cut short keeps its whole frames.
        WavCase{"truncated_data",
                wav_bytes(1, 2, 16000, 16, as_bytes(std::vector<std::int16_t>{16384, 16384, 8192}), 400),
                std::vector<float>{0.5f, 0.5f}, 16000, 2},
        WavCase{"truncated_header",
                [] {
                    // Cut to 24 bytes, in the middle of the header.
                    auto b = wav_bytes(1, 1, 16000, 16, {});
                    b.resize(24);
                    return b;
                }(),
                std::nullopt},
        WavCase{"zero_rate", wav_bytes(1, 1, 0, 16, {0, 0}), std::nullopt},
        WavCase{"zero_channels", wav_bytes(1, 0, 16000, 16, {0, 0}), std::nullopt},
        WavCase{"twelve_bit", wav_bytes(1, 1, 16000, 12, {0, 0}), std::nullopt},
        WavCase{"f16", wav_bytes(3, 1, 16000, 16, {0, 0}), std::nullopt},
        WavCase{"alaw", wav_bytes(6, 1, 8000, 8, {0}), std::nullopt},
        WavCase{"not_riff", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, std::nullopt},
        WavCase{"empty", {}, std::nullopt},
        WavCase{"no_data",
                [] {
                    // Cut to 36 bytes, which the reader must refuse.
                    auto b = wav_bytes(1, 1, 16000, 16, {});
                    b.resize(36);
                    return b;
                }(),
                std::nullopt}),
    [](const auto& info) { return info.param.name; });

// decode_wav only has to come through each seed without a crash or exception. When it returns
// false, whatever samples it left must still be a whole number of frames.
TEST(WavCorpus, EverySeedParsesOrFailsCleanly) {
    const auto seeds = brisko::test::replay_corpus(BRISKO_WAV_CORPUS, [](const std::string& text) {
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        ma::WavData wav;
        if (!ma::decode_wav(bytes, wav)) {
            EXPECT_EQ(wav.samples.size() % wav.channels, 0u);
        }
    });
    // More than five seeds must have been replayed, so an empty or missing corpus fails the test.
    EXPECT_GT(seeds, 5u);
}

namespace {
// Reads until the status is anything but Value, such as the end of the stream or no chunk within
// 20 s, which guards against a hang. The moved-from chunk is reused as the next target.
std::vector<ma::CaptureChunk> collect(ma::CaptureReceiver& rx) {
    std::vector<ma::CaptureChunk> out;
    ma::CaptureChunk chunk;
    while (rx.recv_for(chunk, std::chrono::seconds(20)) == ma::RecvStatus::Value)
        out.push_back(std::move(chunk));
    return out;
}
}  // namespace

TEST(FileSource, SendsTenMillisecondChunksOfTheMonoMix) {
    WavDir dir;
    std::vector<float> stereo;
    // 1005 stereo frames at 48 kHz: 10 ms is 480 frames, so the chunks are 480, 480 and 45.
    for (int i = 0; i < 1005; ++i) {
        stereo.push_back(0.5f);
        stereo.push_back(0.0f);
    }
    const auto path = dir.write("a.wav", audio_test::wav_s16(stereo, 48000, 2));
    auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
    auto source = ma::open_capture_source(ma::FileSource{path, 0.0f}, std::move(tx));
    ASSERT_TRUE(source.has_value()) << source.error();
    const auto chunks = collect(rx);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].samples.size(), 480u);
    EXPECT_EQ(chunks[2].samples.size(), 45u);  // the rest
    EXPECT_EQ(chunks[0].sample_rate, 48000u);
    // Both channels are averaged: (0.5 + 0.0) / 2 = 0.25, with a tolerance for the 16-bit
    // rounding.
    EXPECT_NEAR(chunks[1].samples[7], 0.25f, 1e-4f);
}

TEST(FileSource, PacesChunksBySpeed) {
    WavDir dir;
    const auto path =
        dir.write("a.wav", audio_test::wav_s16(std::vector<float>(1600, 0.1f), 16000));
    auto clock = std::make_shared<audio_test::ManualClock>();
    auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
    ma::CaptureOptions options;
    options.clock = clock;
    auto source = ma::open_capture_source(ma::FileSource{path, 2.0f}, std::move(tx), options);
    ASSERT_TRUE(source.has_value());
    // 1600 samples at 16 kHz make ten 10 ms chunks of 160.
    EXPECT_EQ(collect(rx).size(), 10u);
    // Chunk k goes out k × 5 ms after the start at double speed.
    EXPECT_EQ(clock->now(), std::chrono::milliseconds(45));
    EXPECT_EQ(clock->sleeps.load(), 9);
}

TEST(FileSource, StopsWhenClosed) {
    WavDir dir;
    const auto path =
        dir.write("a.wav", audio_test::wav_s16(std::vector<float>(160000, 0.1f), 16000));
    auto clock = std::make_shared<audio_test::ManualClock>();
    // The third pacing sleep asks the source to stop, once the test has its flag.
    std::atomic<std::atomic<bool>*> stop{nullptr};
    clock->on_sleep = [&] {
        if (clock->sleeps != 3) return;
        while (stop.load() == nullptr) std::this_thread::yield();
        stop.load()->store(true);
    };
    auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
    ma::CaptureOptions options;
    options.clock = clock;
    auto source = ma::open_capture_source(ma::FileSource{path, 1.0f}, std::move(tx), options);
    ASSERT_TRUE(source.has_value());
    stop.store(source->stop_flag().get());
    // Chunks 0, 1 and 2 come before sleeps one, two and three. The flag is set in the third sleep,
    // so no fourth chunk goes out from the 10 s file.
    EXPECT_EQ(collect(rx).size(), 3u);
    source->close();
    source->close();  // a closed source closes at once
}

TEST(FileSource, ErrorsNameThePath) {
    WavDir dir;
    auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
    const auto missing = (dir.path / "missing.wav").string();
    auto source = ma::open_capture_source(ma::FileSource{missing, 0.0f}, tx);
    ASSERT_FALSE(source.has_value());
    // The operating system's text and error number follow the path.
    EXPECT_EQ(source.error(), missing + ": No such file or directory (os error 2)");
    const auto zero = dir.write("zero.wav", wav_bytes(1, 1, 0, 16, {0, 0}));
    source = ma::open_capture_source(ma::FileSource{zero, 0.0f}, tx);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error(), zero + ": the sample rate is 0");
}

// Every way a file can be wrong gives "{path}: {what}", never an exception or a crash.
TEST(FileSource, EveryErrorNamesThePath) {
    WavDir dir;
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir.path.string(), "Is a directory (os error 21)"},
        {dir.write("huge-rate.wav", wav_bytes(1, 1, 4294967295u, 16, {0, 0})),
         "the sample rate of 4294967295 Hz is outside 8000-384000 Hz"},
        {dir.write("one-hertz.wav", wav_bytes(1, 1, 1, 16, {0, 0})),
         "the sample rate of 1 Hz is outside 8000-384000 Hz"},
        {dir.write("text.wav", {'h', 'e', 'l', 'l', 'o'}), "not a WAV file"},
        {"/dev/null", "not a regular file"}};
    // Each bad file is tried alone and then as the second file of a pair with a valid first file;
    // both must give the same message. good.wav is rewritten on every pass.
    for (const auto& c : cases) {
        auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
        auto source = ma::open_capture_source(ma::FileSource{c.path, 0.0f}, std::move(tx));
        ASSERT_FALSE(source.has_value()) << c.path;
        EXPECT_EQ(source.error(), c.path + ": " + c.error);
        auto [mic_tx, mic_rx] = ma::make_channel<ma::CaptureChunk>();
        auto [sys_tx, sys_rx] = ma::make_channel<ma::CaptureChunk>();
        const auto good = dir.write("good.wav", audio_test::wav_s16({0.1f}, 16000));
        auto pair = ma::open_file_pair(ma::FileSource{good, 0.0f}, ma::FileSource{c.path, 0.0f},
                                       std::move(mic_tx), std::move(sys_tx));
        ASSERT_FALSE(pair.has_value()) << c.path;
        EXPECT_EQ(pair.error(), c.path + ": " + c.error);
    }
}

// Two files replayed as one machine's devices: the same 10 ms of each, in turn, whatever
// their rates, each stream ending with its own file.
TEST(FileSource, PairSendsTheSameTimeOfBothInTurn) {
    WavDir dir;
    const auto mic =
        dir.write("mic.wav", audio_test::wav_s16(std::vector<float>(4800, 0.1f), 48000));
    const auto sys =
        dir.write("sys.wav", audio_test::wav_s16(std::vector<float>(2205, 0.2f), 44100));
    auto [mic_tx, mic_rx] = ma::make_channel<ma::CaptureChunk>();
    auto [sys_tx, sys_rx] = ma::make_channel<ma::CaptureChunk>();
    auto pair = ma::open_file_pair(ma::FileSource{mic, 0.0f}, ma::FileSource{sys, 0.0f},
                                   std::move(mic_tx), std::move(sys_tx));
    ASSERT_TRUE(pair.has_value()) << pair.error();
    const auto mic_chunks = collect(mic_rx);
    const auto sys_chunks = collect(sys_rx);
    // mic.wav is 4800 samples at 48 kHz, which is 100 ms or ten chunks of 480. sys.wav is 2205
    // samples at 44.1 kHz, which is 50 ms or five chunks of 441. Each stream stops with its own
    // file.
    ASSERT_EQ(mic_chunks.size(), 10u);
    ASSERT_EQ(sys_chunks.size(), 5u);
    for (const auto& c : mic_chunks) EXPECT_EQ(c.samples.size(), 480u);
    for (const auto& c : sys_chunks) EXPECT_EQ(c.samples.size(), 441u);
    EXPECT_EQ(sys_chunks[0].sample_rate, 44100u);
}

// A producer that must not run ahead waits for the receiver to take what is queued.
TEST(Channel, SenderWaitsUntilFewerAreQueued) {
    auto [tx, rx] = ma::make_channel<int>();
    tx.send(1);
    tx.send(2);
    // Two values are queued, which is not below 2, so the 1 ms wait runs out.
    EXPECT_FALSE(tx.wait_below(2, std::chrono::milliseconds(1)));
    std::thread taker([&rx] {
        int v = 0;
        rx.recv(v);
    });
    // Once the thread takes one value, one is left, which is below 2.
    EXPECT_TRUE(tx.wait_below(2, std::chrono::seconds(20)));
    taker.join();
    rx.reset();
    // The value 2 was never taken, so this wait succeeds only because the receiver is gone, not
    // because the queue drained.
    EXPECT_TRUE(tx.wait_below(0, std::chrono::seconds(20)));  // nobody left to wait for
}
