/*
 * Tests the voice detector and the stream output stage frame by frame, using a scripted model that
 * says whether each 256-sample frame is speech. Each frame lasts 16 ms. Harness runs each frame
 * through vad_process_frame and passes the resulting items to emit_vad_output, which sends events
 * on a channel that drain reads back. With realtime set, speech goes out as AudioFrameEvents and a
 * PauseEvent. Without it, the same frames are gathered into ChunkEvents that are cut on silence or
 * length. flush_stream and cut_chunk are then checked against the state the feeding left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio_test_support.h"
#include "pipeline/stream_state.h"

namespace ma = meeting_audio;
using audio_test::repeat;
using audio_test::script;
using audio_test::operator+;

namespace {

// One stream driven frame by frame with a scripted model.
struct Harness {
    // The harness keeps shared while the stream owns the model, so tests can read the frames the
    // model was given. The stream has no capture receiver, so frames arrive only through feed.
    explicit Harness(std::vector<bool> plan, bool realtime_mode = true) : realtime(realtime_mode) {
        shared->script = std::move(plan);
        auto [tx, rx] = ma::make_channel<ma::AudioEvent>();
        events = std::move(tx);
        received = std::move(rx);
        stream = ma::new_stream_state(ma::StreamKind::Microphone, std::nullopt, std::nullopt,
                                      std::make_unique<audio_test::ScriptedModel>(shared));
    }
    // Feeds `count` frames; each frame's samples hold its index so sent frames can be told apart.
    std::vector<std::vector<ma::VadItem>> feed(std::size_t count) {
        std::vector<std::vector<ma::VadItem>> all;
        for (std::size_t i = 0; i < count; ++i) {
            ma::Frame frame;
            // A sent frame's first sample divided into 1e-5 gives back its feed index, for example
            // 0.00013 for frame 13.
            frame.fill(static_cast<float>(fed++) / 100000.0f);
            auto items = ma::vad_process_frame(stream.detector, frame);
            all.push_back(items);
            ma::emit_vad_output(stream, items, realtime, events);
        }
        return all;
    }
    std::vector<ma::AudioEvent> drain() {
        std::vector<ma::AudioEvent> out;
        ma::AudioEvent e;
        while (received.try_recv(e) == ma::RecvStatus::Value) out.push_back(std::move(e));
        return out;
    }
    // The script read by the model and the record of what it saw.
    std::shared_ptr<audio_test::ScriptedModel::Shared> shared =
        std::make_shared<audio_test::ScriptedModel::Shared>();
    bool realtime;
    ma::Sender<ma::AudioEvent> events;
    ma::Receiver<ma::AudioEvent> received;
    ma::StreamState stream;
    // Frames fed so far, which is also the index of the next frame.
    std::size_t fed = 0;
};

// Keeps only the events of one variant type, in order.
template <typename T>
std::vector<T> only(const std::vector<ma::AudioEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events)
        if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
}

}  // namespace

TEST(VoiceDetector, NonSpeechOnlySendsNothingAndSkipsFromTheEleventhFrame) {
    for (bool realtime : {true, false}) {
        Harness h(repeat(false, 30), realtime);
        const auto items = h.feed(30);
        for (std::size_t i = 0; i < 30; ++i) {
            if (i < 10) {
                EXPECT_TRUE(items[i].empty()) << i;
            } else {
                ASSERT_EQ(items[i].size(), 1u) << i;
                // Frames 0 to 9 fill a ten-frame pre-roll. From frame 10 on, each new frame pushes
                // the oldest out as skipped, stamped with its start time: frame 12 pushes frame 2
                // at 32 ms.
                EXPECT_EQ(std::get<ma::VadSkipped>(items[i][0]).ms, (i - 10) * 16);
            }
        }
        EXPECT_TRUE(h.drain().empty());
    }
}

TEST(VoiceDetector, AlternatingFramesNeverStartSpeech) {
    Harness h(script("SNSNSNSNSNSN"));
    h.feed(12);
    // Speech starts only on two speech frames in a row, which this script never has.
    EXPECT_FALSE(h.stream.detector.speaking);
    EXPECT_TRUE(h.drain().empty());
}

TEST(VoiceDetector, SecondSpeechFrameSendsThePreRoll) {
    Harness h(repeat(false, 12) + script("SS"));
    const auto items = h.feed(14);
    // The 11th and 12th N and the first S push out the first three N frames.
    EXPECT_EQ(std::get<ma::VadSkipped>(items[10][0]).ms, 0u);
    EXPECT_EQ(std::get<ma::VadSkipped>(items[11][0]).ms, 16u);
    EXPECT_EQ(std::get<ma::VadSkipped>(items[12][0]).ms, 32u);
    const auto audio = only<ma::AudioFrameEvent>(h.drain());
    ASSERT_EQ(audio.size(), 11u);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // Frames 3 to 12 from the pre-roll and speech frame 13 go out together, starting at 3
        // times 16 ms.
        EXPECT_EQ(audio[i].ms, 48 + 16 * i);
        EXPECT_EQ(audio[i].samples.size(), 256u);
        EXPECT_FLOAT_EQ(audio[i].samples[0], static_cast<float>(3 + i) / 100000.0f);
    }
}

TEST(VoiceDetector, StretchEndsAfterFifteenQuietFramesAndPausesElevenLater) {
    Harness h(repeat(true, 10) + repeat(false, 40));
    h.feed(35);
    auto events = h.drain();
    auto audio = only<ma::AudioFrameEvent>(events);
    // Frames 25 to 34 are held in the pre-roll rather than sent.
    ASSERT_EQ(audio.size(), 25u);  // 10 speech frames and 15 quiet ones
    EXPECT_EQ(audio.back().ms, 24u * 16);
    EXPECT_TRUE(only<ma::PauseEvent>(events).empty());
    h.feed(1);  // frame 35 pushes frame 25, the first unsent one, out of the pre-roll
    events = h.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ma::PauseEvent>(events[0]).ms, 25u * 16);
    EXPECT_FALSE(h.stream.in_speech);
}

TEST(VoiceDetector, ResumedSpeechSendsTheHeldFramesWithoutAPause) {
    Harness h(repeat(true, 4) + repeat(false, 20) + repeat(true, 4) + repeat(false, 10));
    h.feed(38);
    const auto events = h.drain();
    EXPECT_TRUE(only<ma::PauseEvent>(events).empty());
    const auto audio = only<ma::AudioFrameEvent>(events);
    // The quiet spell sends frames 4 to 18 and holds 19 to 23. Five held frames push nothing out,
    // so the restart sends them and the stamps have no gap.
    for (std::size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].ms, 16 * i);
}

TEST(VoiceDetector, LevelMeterSmoothsEveryFrame) {
    Harness h(repeat(false, 3));
    ma::Frame loud;
    loud.fill(0.5f);
    ma::vad_process_frame(h.stream.detector, loud);
    EXPECT_FLOAT_EQ(h.stream.detector.level, 0.2f);  // min(6 * 0.5, 1) * 0.2
    ma::vad_process_frame(h.stream.detector, loud);
    // Each frame keeps 0.8 of the old level and adds the new one: 0.16 plus 0.2 gives 0.36.
    EXPECT_FLOAT_EQ(h.stream.detector.level, 0.2f * 0.8f + 0.2f);
    for (int i = 0; i < 200; ++i) ma::vad_process_frame(h.stream.detector, loud);
    EXPECT_LE(h.stream.detector.level, 1.0f);
}

// A not-a-number sample counts as a full-scale frame once; the meter then falls back as usual.
TEST(VoiceDetector, LevelMeterGetsOverANotANumberSample) {
    Harness h(repeat(false, 62));
    ma::Frame frame{};
    frame[7] = std::numeric_limits<float>::quiet_NaN();
    ma::vad_process_frame(h.stream.detector, frame);
    EXPECT_FLOAT_EQ(h.stream.detector.level, 0.2f);
    const ma::Frame quiet{};
    for (int i = 0; i < 60; ++i) ma::vad_process_frame(h.stream.detector, quiet);
    EXPECT_TRUE(std::isfinite(h.stream.detector.level));
    // After the NaN frame gives 0.2, sixty quiet frames leave about 0.2 times 0.8 to the 60th,
    // roughly 3e-7.
    EXPECT_LT(h.stream.detector.level, 1e-5f);
}

struct ChunkCutCase {
    const char* name;
    std::vector<bool> plan;
    std::size_t frames;
    // Count of skipped items seen when the first chunk arrives, at 16 ms per frame.
    std::size_t cut_after_skipped;  // the Skipped item that cuts the first chunk
    std::size_t samples;            // of that chunk
};

class ChunkCuts : public testing::TestWithParam<ChunkCutCase> {};

TEST_P(ChunkCuts, CutsAtTheSilenceLimit) {
    const auto& c = GetParam();
    Harness h(c.plan, false);
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < c.frames; ++i) {
        const auto fed = h.feed(1);
        for (const auto& item : fed[0]) skipped += std::holds_alternative<ma::VadSkipped>(item);
        const auto chunks = only<ma::ChunkEvent>(h.drain());
        if (chunks.empty()) continue;
        ASSERT_EQ(chunks.size(), 1u);
        // 125 skipped frames are 2000 ms of silence and 32 are 512 ms, each measured after the
        // quiet frames that are still sent.
        EXPECT_EQ(skipped, c.cut_after_skipped);
        EXPECT_EQ(chunks[0].samples.size(), c.samples);
        EXPECT_EQ(chunks[0].seq, 0u);
        EXPECT_EQ(chunks[0].start_ms, 0u);
        // The chunk is the sent audio plus 3072 samples of trailing zeros, which speech_ms leaves
        // out.
        EXPECT_EQ(chunks[0].speech_ms, (c.samples - 3072) / 16);
        // The trailing silence is zeros.
        EXPECT_EQ(chunks[0].samples.back(), 0.0f);
        return;
    }
    FAIL() << "no chunk was cut";
}

INSTANTIATE_TEST_SUITE_P(
    Silence, ChunkCuts,
    testing::Values(
        // 110 speech frames and 15 trailing quiet ones: 2 s of samples, cut at 2 s of silence.
        ChunkCutCase{"short", repeat(true, 110), 400, 125, 32000 + 3072},
        // 10 s of samples: cut at the first silence of at least 500 ms (512).
        ChunkCutCase{"long", repeat(true, 610), 800, 32, 160000 + 3072}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkMode, FortySecondsOfSpeechAreCutAtThirtySeconds) {
    Harness h(repeat(true, 2500), false);
    h.feed(2500);
    auto chunks = only<ma::ChunkEvent>(h.drain());
    ASSERT_EQ(chunks.size(), 1u);
    // 480000 samples are exactly 30 s at 16 per ms, with no trailing zeros added.
    EXPECT_EQ(chunks[0].samples.size(), 480000u);
    EXPECT_EQ(chunks[0].speech_ms, 30000u);
    ma::flush_stream(h.stream, false, h.events);
    chunks = only<ma::ChunkEvent>(h.drain());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].seq, 1u);
    // The remaining 10 s leave at the flush as the next chunk, numbered 1 and stamped where the
    // first ended.
    EXPECT_EQ(chunks[0].start_ms, 30000u);
}

TEST(ChunkMode, TooLittleSpeechUsesNoSequenceNumber) {
    // S, S and 15 trailing frames make 272 ms: dropped. The next real chunk is still seq 0.
    Harness h(script("SS") + repeat(false, 200) + repeat(true, 100) + repeat(false, 200), false);
    h.feed(202);
    EXPECT_TRUE(h.drain().empty());
    // The dropped stretch leaves no chunk open, so seq 0 is still unused.
    EXPECT_FALSE(h.stream.chunk.open);
    h.feed(300);
    const auto chunks = only<ma::ChunkEvent>(h.drain());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].seq, 0u);
    EXPECT_EQ(chunks[0].start_ms, 193u * 16);  // the pre-roll before frame 203
}

TEST(ChunkMode, PausesInsideAChunkBecomeZerosOfTheirLength) {
    Harness h(repeat(true, 30) + repeat(false, 40) + repeat(true, 30), false);
    h.feed(100);
    ma::flush_stream(h.stream, false, h.events);
    const auto chunks = only<ma::ChunkEvent>(h.drain());
    ASSERT_EQ(chunks.size(), 1u);
    // Frames 0-44 sent, 45-60 skipped (zeros), 61-99 sent again (the pre-roll from 61).
    const auto& s = chunks[0].samples;
    // A sent frame f starts at sample f times 256 and holds f over 100000. Skipped frames hold
    // zeros.
    EXPECT_FLOAT_EQ(s[44 * 256], 44.0f / 100000.0f);
    EXPECT_EQ(s[45 * 256], 0.0f);
    EXPECT_EQ(s[60 * 256 + 255], 0.0f);
    EXPECT_FLOAT_EQ(s[61 * 256], 61.0f / 100000.0f);
}

TEST(Flush, PendingSamplesArePaddedToAFrameAndThePauseUsesReceived) {
    Harness h(script("SSN"));
    h.feed(2);
    ASSERT_TRUE(h.stream.in_speech);
    ASSERT_TRUE(h.stream.detector.pre_roll.empty());
    h.stream.pending.assign(100, 0.25f);
    h.stream.received = 2 * 256 + 100;
    h.drain();
    ma::flush_stream(h.stream, true, h.events);
    ASSERT_EQ(h.shared->frames.size(), 3u);
    const auto& last = h.shared->frames.back();
    // 0.25 is scaled to the model's 16-bit range as 8192, and the padding after the 100 pending
    // samples is 0.
    EXPECT_EQ(last[99], 8192);
    EXPECT_EQ(last[100], 0);
    const auto events = h.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ma::AudioFrameEvent>(events[0]).ms, 32u);
    // The pause time comes from received: 612 samples are 38 ms, not the 48 ms of three whole
    // frames.
    EXPECT_EQ(std::get<ma::PauseEvent>(events[1]).ms, (2u * 256 + 100) * 1000 / 16000);
    EXPECT_TRUE(h.stream.pending.empty());
}

TEST(Flush, PreRollLeavesAsSkippedAndChunkModeCutsTheRest) {
    Harness h(repeat(true, 40) + repeat(false, 20), false);
    h.feed(60);  // speech ended at frame 54; frames 55-59 wait in the pre-roll
    EXPECT_EQ(h.stream.detector.pre_roll.size(), 5u);
    EXPECT_TRUE(h.drain().empty());
    ma::flush_stream(h.stream, false, h.events);
    const auto chunks = only<ma::ChunkEvent>(h.drain());
    ASSERT_EQ(chunks.size(), 1u);
    // 55 sent frames and the 5 held ones as zeros, with no 3072-sample tail in this flush.
    EXPECT_EQ(chunks[0].samples.size(), 55u * 256 + 5 * 256);
    EXPECT_EQ(chunks[0].speech_ms, 55u * 16);
    EXPECT_TRUE(h.stream.detector.pre_roll.empty());
}

TEST(Flush, NothingHeldSendsNothing) {
    for (bool realtime : {true, false}) {
        Harness h({}, realtime);
        ma::flush_stream(h.stream, realtime, h.events);
        // An empty pre-roll and no open chunk leave the flush nothing to send in either mode.
        EXPECT_TRUE(h.drain().empty());
    }
}

TEST(CutChunk, ClosedBuilderGivesNothing) {
    Harness h({}, false);
    // A stream that never opened a chunk gives an empty optional.
    EXPECT_FALSE(ma::cut_chunk(h.stream).has_value());
}
