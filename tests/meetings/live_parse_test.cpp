// The pure rules of a live stream: reading the service's answers (bad input included), the
// anchors from the service's clock to meeting time, the grouping of words into segments and the
// configuration message; and what a stream keeps of its speech as passages.
#include "meetings/live_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace brisko {
namespace {

using nlohmann::json;

SttWord word(std::string text, std::optional<std::string> speaker, std::uint64_t start,
             std::uint64_t end, std::optional<std::string> language = std::nullopt) {
    return SttWord{std::move(text), std::move(speaker), std::move(language), start, end};
}

TEST(SttAnswer, ReadsFinalWordsAndSkipsTheRest) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<SttWord> words;
        bool finished = false;
    };
    const std::vector<Case> cases = {
        {"not JSON", "hello {", {}},
        {"JSON null", "null", {}},
        {"an array", R"([{"tokens":[]}])", {}},
        {"tokens not an array", R"({"tokens":{"text":"a","is_final":true}})", {}},
        {"a plain word",
         R"({"tokens":[{"text":"Hi","is_final":true,"speaker":"2","start_ms":10,"end_ms":20,
             "language":"en"}]})",
         {word("Hi", "2", 10, 20, "en")}},
        {"non-final, missing or non-boolean is_final are skipped",
         R"({"tokens":[{"text":"a","is_final":false},{"text":"b"},{"text":"c","is_final":"true"},
             {"text":"d","is_final":1},{"text":"e","is_final":true}]})",
         {word("e", std::nullopt, 0, 0)}},
        {"text missing, not a string or empty is skipped",
         R"({"tokens":[{"is_final":true},{"text":5,"is_final":true},{"text":"","is_final":true},
             "word",7,null]})",
         {}},
        {"speaker kinds",
         R"({"tokens":[{"text":"a","is_final":true,"speaker":3},
             {"text":"b","is_final":true,"speaker":-1},{"text":"c","is_final":true,"speaker":1.5},
             {"text":"d","is_final":true,"speaker":true},{"text":"e","is_final":true,"speaker":"x"}]})",
         {word("a", "3", 0, 0), word("b", std::nullopt, 0, 0), word("c", std::nullopt, 0, 0),
          word("d", std::nullopt, 0, 0), word("e", "x", 0, 0)}},
        {"times that are not non-negative integers count as 0",
         R"({"tokens":[{"text":"a","is_final":true,"start_ms":-5,"end_ms":2.5},
             {"text":"b","is_final":true,"start_ms":"7","end_ms":18446744073709551615}]})",
         {word("a", std::nullopt, 0, 0), word("b", std::nullopt, 0, 18446744073709551615u)}},
        {"language that is not a string is none",
         R"({"tokens":[{"text":"a","is_final":true,"language":["en"]}]})",
         {word("a", std::nullopt, 0, 0)}},
        {"finished", R"({"tokens":[],"finished":true})", {}, true},
        {"finished must be the boolean", R"({"finished":"true"})", {}},
        {"error_code as a string or negative is no error",
         R"({"error_code":"408","tokens":[{"text":"a","is_final":true}]})",
         {word("a", std::nullopt, 0, 0)}},
        {"negative error_code", R"({"error_code":-1,"finished":true})", {}, true},
    };
    for (const auto& c : cases) {
        const auto a = parse_stt_answer(c.text);
        EXPECT_FALSE(a.error) << c.name;
        EXPECT_EQ(a.words, c.words) << c.name;
        EXPECT_EQ(a.finished, c.finished) << c.name;
    }
}

TEST(SttAnswer, ErrorCodeEndsWithItsText) {
    struct Case {
        std::string text;
        std::string error;
        std::uint64_t code;
    };
    const std::vector<Case> cases = {
        {R"({"error_code":408,"error_message":"Request timeout."})",
         "Soniox error 408: Request timeout.", 408},
        {R"({"error_code":0})", "Soniox error 0: ", 0},
        {R"({"error_code":503,"error_message":7,"finished":true})", "Soniox error 503: ", 503},
        {R"({"error_code":400,"error_message":"bad","tokens":[{"text":"a","is_final":true}]})",
         "Soniox error 400: bad", 400},
    };
    for (const auto& c : cases) {
        const auto a = parse_stt_answer(c.text);
        EXPECT_EQ(a.error, c.error) << c.text;
        EXPECT_EQ(a.error_code, c.code) << c.text;
        EXPECT_TRUE(a.words.empty()) << c.text;
    }
}

// What a new connection may mend: the service's timeouts, its limits on requests and its own
// faults, as an error answer or as the refusal of an upgrade; and the closes that say the same.
TEST(SttEndings, OnlyWhatANewConnectionMayMendIsTriedAgain) {
    for (std::uint64_t status : {408u, 429u, 500u, 502u, 503u, 504u, 599u})
        EXPECT_TRUE(stt_status_mendable(status)) << status;
    for (std::uint64_t status :
         {0u, 101u, 200u, 301u, 400u, 401u, 402u, 403u, 404u, 409u, 413u, 426u, 499u, 600u, 1011u})
        EXPECT_FALSE(stt_status_mendable(status)) << status;

    using Code = std::optional<std::uint16_t>;
    for (Code code : {Code(), Code(1000), Code(1001), Code(1006), Code(1011), Code(1012),
                      Code(1013), Code(1014), Code(3008)})
        EXPECT_TRUE(stt_close_mendable(code)) << code.value_or(0);
    for (Code code : {Code(1002), Code(1003), Code(1007), Code(1008), Code(1009), Code(1010),
                      Code(3000), Code(3003), Code(4000), Code(4401), Code(0)})
        EXPECT_FALSE(stt_close_mendable(code)) << code.value_or(0);
}

// The waits between tries double from 1 s up to a minute and stay there; each is drawn within a
// fifth of that either way.
TEST(SttEndings, TheWaitsGrowToAMinuteWithASpread) {
    using std::chrono::seconds;
    std::vector<seconds> bases;
    for (unsigned tries = 0; tries < 10; ++tries) bases.push_back(stt_retry_base(tries));
    EXPECT_EQ(bases, (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                           seconds(16), seconds(32), seconds(60), seconds(60),
                                           seconds(60), seconds(60)}));
    EXPECT_EQ(stt_retry_base(1000), seconds(60));
    struct Case {
        double draw;
        std::chrono::milliseconds wait;
    };
    for (const auto& [draw, wait] : {Case{0.0, std::chrono::milliseconds(48'000)},
                                     Case{0.5, std::chrono::milliseconds(60'000)},
                                     Case{0.999, std::chrono::milliseconds(71'976)},
                                     Case{-1.0, std::chrono::milliseconds(48'000)},
                                     Case{2.0, std::chrono::milliseconds(72'000)}}) {
        EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(stt_retry_wait(seconds(60), draw)),
                  wait)
            << draw;
    }
}

TEST(SttAnswer, HostileInputHoldsNothing) {
    const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
    const std::string deep_object = [] {
        std::string s;
        for (int i = 0; i < 10'000; ++i) s += R"({"tokens":)";
        s += "null";
        s += std::string(10'000, '}');
        return s;
    }();
    const std::string big =
        R"({"tokens":[{"text":")" + std::string(10 * 1024 * 1024, 'a') + R"(","is_final":false}]})";
    const std::string unclosed = std::string(10'000, '[');
    for (const auto& text : {deep, deep_object, big, unclosed, std::string("\xff\xfe"),
                             std::string(R"({"tokens":[{"text":"\ud800","is_final":true}]})")}) {
        const auto a = parse_stt_answer(text);
        EXPECT_FALSE(a.error);
        EXPECT_TRUE(a.words.empty());
        EXPECT_FALSE(a.finished);
    }
}

TEST(Anchors, MapStreamTimeToMeetingTime) {
    AnchorTable anchors;
    // Three 256-sample frames in a row, then one after a pause.
    note_frame(anchors, 0, 5008);
    note_frame(anchors, 256, 5024);
    note_frame(anchors, 512, 5040);
    EXPECT_EQ(anchors, (AnchorTable{{0, 5008}}));
    note_frame(anchors, 768, 9000);
    EXPECT_EQ(anchors, (AnchorTable{{0, 5008}, {48, 9000}}));
    note_frame(anchors, 1024, 9016);
    EXPECT_EQ(anchors.size(), 2u);

    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 5008}, {480, 9432}, {47, 5055}, {48, 9000}, {100, 9052},
    };
    for (const auto& [t, meeting] : cases) {
        EXPECT_EQ(stream_to_meeting_ms(anchors, t), meeting) << t;
    }
    EXPECT_EQ(stream_to_meeting_ms({}, 123), 123u);
    EXPECT_EQ(stream_to_meeting_ms({{100, 7000}}, 40), 7000u);  // before the first anchor
    EXPECT_EQ(stream_to_meeting_ms({{0, 1000}}, 18446744073709551615u), 18446744073709551615u);

    // Before any token: the first frame at 5008 puts 0..480 at 5008..5488.
    AnchorTable first;
    note_frame(first, 0, 5008);
    SegmentBuilder b;
    SegmentBatch batch;
    b.add(word("Hi", "1", 0, 480), first, 0, batch);
    b.complete(batch);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].start_ms, 5008u);
    EXPECT_EQ(batch[0].end_ms, 5488u);
}

TEST(Segments, GroupWordsBySpeakerAndLength) {
    using Seg = TranscriptSegment;
    struct Case {
        std::string name;
        std::vector<SttWord> words;
        std::vector<Seg> done;  // completed by the words, then the rest after complete()
    };
    const std::vector<Case> cases = {
        {"word pieces join without a separator",
         {word("Hel", "1", 0, 100), word("lo", "1", 100, 200, "en"), word(" there", "1", 200, 300),
          word(" you", "2", 300, 400)},
         {Seg{"Hello there", "1", "en", 0, 300}, Seg{"you", "2", std::nullopt, 300, 400}}},
        {"a word without a speaker joins any segment",
         {word("a", "1", 0, 10), word(" b", std::nullopt, 10, 20)},
         {Seg{"a b", "1", std::nullopt, 0, 20}}},
        {"a speaker never joins a segment without one",
         {word("a", std::nullopt, 0, 10), word(" b", "1", 10, 20)},
         {Seg{"a", std::nullopt, std::nullopt, 0, 10}, Seg{"b", "1", std::nullopt, 10, 20}}},
        {"30 000 ms still joins, 30 001 does not",
         {word("a", "1", 1000, 1010), word(" b", "1", 2000, 31000), word(" c", "1", 31000, 31001)},
         {Seg{"a b", "1", std::nullopt, 1000, 31000}, Seg{"c", "1", std::nullopt, 31000, 31001}}},
        {"end before start becomes the start",
         {word("a", "1", 500, 100)},
         {Seg{"a", "1", std::nullopt, 500, 500}}},
        {"a segment of spaces is dropped",
         {word("  ", "1", 0, 10), word("\u3000", "2", 10, 20), word(" x ", "3", 20, 30)},
         {Seg{"x", "3", std::nullopt, 20, 30}}},
        {"markers complete the segment and are not part of any",
         {word("a", "1", 0, 10), word("<end>", "1", 10, 10), word("b", "1", 10, 20),
          word("<fin>", std::nullopt, 0, 0), word("<fin>", std::nullopt, 0, 0)},
         {Seg{"a", "1", std::nullopt, 0, 10}, Seg{"b", "1", std::nullopt, 10, 20}}},
        {"language comes from the first word that has one",
         {word("a", "1", 0, 10), word("b", "1", 10, 20, "de"), word("c", "1", 20, 30, "fr")},
         {Seg{"abc", "1", "de", 0, 30}}},
    };
    for (const auto& c : cases) {
        SegmentBuilder b;
        SegmentBatch batch;
        for (const auto& w : c.words) b.add(w, {}, 0, batch);
        b.complete(batch);
        EXPECT_FALSE(b.pending()) << c.name;
        EXPECT_EQ(batch, c.done) << c.name;
    }
}

// A peer may send anything: words without times or with times that stand still, words without
// end, and answers of any size. However it speaks, a segment ends at 30 s of audio sent or at
// its text bound, one answer adds a bounded number of words and bytes, and the text kept keeps
// in step with the audio sent.
TEST(Segments, HostileTokenStreamsStayBounded) {
    struct Message {
        std::uint64_t audio_ms;  // audio sent when the answer comes
        std::string text;
    };
    const auto token = [](const std::string& text, const std::string& extra = "") {
        return R"({"text":")" + text + R"(","is_final":true)" + extra + "}";
    };
    const auto answer = [](const std::vector<std::string>& tokens) {
        std::string s = R"({"tokens":[)";
        for (std::size_t i = 0; i < tokens.size(); ++i) s += (i ? "," : "") + tokens[i];
        return s + "]}";
    };
    const auto repeated = [&](std::size_t n, const std::string& t, std::uint64_t audio_step) {
        std::vector<Message> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back({i * audio_step, answer({t})});
        return out;
    };
    struct Case {
        std::string name;
        std::vector<Message> messages;
        std::size_t words;     // taken from the answers
        std::size_t segments;  // completed, the last one included
        std::size_t longest;   // bytes of the longest segment's text
        std::size_t kept;      // bytes of all segments' text
    };
    const std::string hundred = " " + std::string(99, 'x');
    const std::string thousand = " " + std::string(999, 'v');
    const std::vector<Case> cases = {
        // One word a second for 100 s: cut every 30 s of audio (31 words each), not one segment.
        {"no times while the audio moves", repeated(100, token(" word"), 1000), 100, 4, 154, 496},
        {"times that stand still while the audio moves",
         repeated(100, token(" word", R"(,"start_ms":7000,"end_ms":7000)"), 1000), 100, 4, 154,
         496},
        // 16 words of 1000 bytes fill a segment well within 30 s.
        {"long words while the audio moves", repeated(100, token(thousand), 1000), 100, 7, 15999,
         6 * 15999 + 3999},
        // No audio moves (the stream is draining): 655 words of 100 bytes fill the allowance, in
        // segments of 163 words.
        {"a flood of words without audio", repeated(2000, token(hundred), 0), 2000, 5, 16299,
         4 * 16299 + 299},
        {"one answer with too many words",
         {{0, answer(std::vector<std::string>(5000, token("a")))}},
         kMaxWordsPerAnswer,
         1,
         kMaxWordsPerAnswer,
         kMaxWordsPerAnswer},
        {"one answer with too much text",
         {{0, answer(std::vector<std::string>(40, token(std::string(1000, 'y'))))}},
         16,
         1,
         16000,
         16000},
        {"a word larger than an answer may add",
         {{0, answer({token(std::string(kMaxTextPerAnswer + 1, 'z'))})}},
         0,
         0,
         0,
         0},
    };
    for (const auto& c : cases) {
        const AnchorTable anchors = {{0, 0}};
        SegmentBuilder b;
        SegmentBatch batch;
        std::size_t words = 0;
        for (const auto& m : c.messages) {
            const auto a = parse_stt_answer(m.text);
            words += a.words.size();
            for (const auto& w : a.words) {
                b.add(w, anchors, m.audio_ms, batch);
                if (b.pending()) {
                    ASSERT_LE(b.pending()->text.size(), kMaxSegmentBytes) << c.name;
                }
            }
        }
        b.complete(batch);
        EXPECT_EQ(words, c.words) << c.name;
        EXPECT_EQ(batch.size(), c.segments) << c.name;
        std::size_t longest = 0, kept = 0;
        for (const auto& seg : batch) {
            longest = std::max(longest, seg.text.size());
            kept += seg.text.size();
        }
        EXPECT_EQ(longest, c.longest) << c.name;
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(Segments, AWordPastTheSegmentBoundIsCutBetweenCharacters) {
    SegmentBuilder b;
    SegmentBatch batch;
    std::string huge;
    for (int i = 0; i < 50'000; ++i) huge += "\xc3\xa9";  // é, two bytes
    // 100 s of audio sent: the stream's text allowance takes the word.
    b.add(word("a", "1", 0, 10), {}, 100'000, batch);
    b.add(word("b" + huge, "1", 10, 20), {}, 100'000, batch);  // a segment of its own
    b.complete(batch);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].text, "a");
    EXPECT_EQ(batch[1].text.size(), kMaxSegmentBytes - 1);
    EXPECT_EQ(batch[1].text.substr(0, 3), "b\xc3\xa9");
    EXPECT_EQ(batch[1].text.substr(batch[1].text.size() - 2), "\xc3\xa9");
}

TEST(SttConfig, ServiceValuesWinAndKeysAreSorted) {
    struct Case {
        std::string name;
        json config;
        std::vector<std::string> hints;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"only a sample rate",
         json{{"sample_rate", 8000}},
         {"en", "de"},
         R"({"audio_format":"pcm_s16le","language_hints":["en","de"],"model":"stt-rt",)"
         R"("num_channels":1,"sample_rate":8000})"},
        {"a model of its own is replaced, other members stay",
         json{{"model", "old"}, {"enable_speaker_diarization", true}, {"language_hints", {"fr"}}},
         {"en"},
         R"({"audio_format":"pcm_s16le","enable_speaker_diarization":true,)"
         R"("language_hints":["en"],"model":"stt-rt","num_channels":1,"sample_rate":16000})"},
        {"not an object is ignored",
         json::array({1, 2}),
         {"en"},
         R"({"audio_format":"pcm_s16le","language_hints":["en"],"model":"stt-rt",)"
         R"("num_channels":1,"sample_rate":16000})"},
        {"null config, no hints",
         json(),
         {},
         R"({"audio_format":"pcm_s16le","model":"stt-rt","num_channels":1,"sample_rate":16000})"},
        {"chosen values of any type win, hints kept when none are given",
         json{{"audio_format", "opus"}, {"num_channels", nullptr}, {"language_hints", {"fr"}}},
         {},
         R"({"audio_format":"opus","language_hints":["fr"],"model":"stt-rt",)"
         R"("num_channels":null,"sample_rate":16000})"},
    };
    for (const auto& c : cases) {
        SttSession s{.provider = "soniox",
                     .ws_url = "wss://x",
                     .api_key = "k",
                     .model = "stt-rt",
                     .config = c.config};
        EXPECT_EQ(stt_config_message(s, c.hints), c.message) << c.name;
    }
}

// A stream's kept speech: the frames sent since the last final word go as passages when the
// connection ends without all its words, cut at pauses as the passage mode cuts them (2 s after
// a short passage), numbered on; however little speech a cut leaves is kept; a finished
// connection and a closed road keep nothing.
TEST(KeptSpeech, CutsAsThePassageModeAndKeepsWhatTheServiceDidNotAnswer) {
    boost::asio::io_context ioc;
    auto [tx, rx] = make_queue<SpeechChunk>(ioc.get_executor());
    Counter pending = std::make_shared<std::atomic<std::uint64_t>>(0);
    KeptSpeech kept(meeting_audio::StreamKind::SystemAudio, PassageRoad{tx, pending});
    tx.close();
    const auto frame = [](std::uint64_t ms) {
        return SttSamples{std::vector<float>(256, 0.25f), ms};
    };
    const auto take = [&] {
        std::vector<SpeechChunk> out;
        while (auto c = rx.try_receive()) out.push_back(std::move(*c));
        return out;
    };

    // 100 frames sent from 1000 ms on; the service's words reach 800 ms of its clock.
    for (std::uint64_t i = 0; i < 100; ++i) kept.sent(frame(1000 + 16 * i), 16 * (i + 1));
    kept.heard_up_to(800);
    EXPECT_EQ(kept.frames_held(), 50u);
    kept.connection_ended(false);
    EXPECT_EQ(kept.frames_held(), 0u);
    EXPECT_TRUE(take().empty()) << "the passage is open until a pause ends it";

    // A frame 2 s after them: the pause ended the 800-ms passage, with a 192-ms tail.
    kept.keep(frame(2600 + 2000));
    auto first = take();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].stream, "them");
    EXPECT_EQ(first[0].seq, 0u);
    EXPECT_EQ(first[0].start_ms, 1800u);
    EXPECT_EQ(first[0].wav.size(), 44u + 2 * (50 * 256 + 3072));

    // 480 ms of speech more, cut when a connection is back: the next number.
    for (std::uint64_t i = 1; i < 30; ++i) kept.keep(frame(4600 + 16 * i));
    kept.cut();
    auto second = take();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].seq, 1u);
    EXPECT_EQ(second[0].start_ms, 4600u);
    EXPECT_EQ(second[0].wav.size(), 44u + 2 * 30 * 256);

    // 160 ms cut at a reconnect, less than a passage of the passage mode, is kept all the same
    // (the end of a sentence whose start went live, say).
    for (std::uint64_t i = 0; i < 10; ++i) kept.keep(frame(9000 + 16 * i));
    kept.cut();
    auto third = take();
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].seq, 2u);
    EXPECT_EQ(third[0].start_ms, 9000u);
    EXPECT_EQ(third[0].wav.size(), 44u + 2 * 10 * 256);
    // A finished connection's frames are not kept.
    for (std::uint64_t i = 0; i < 100; ++i) kept.sent(frame(10000 + 16 * i), 16 * (i + 1));
    kept.connection_ended(true);
    EXPECT_TRUE(take().empty());

    // Once the road is closed nothing more goes out.
    kept.close();
    for (std::uint64_t i = 0; i < 100; ++i) kept.keep(frame(20000 + 16 * i));
    kept.cut();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(kept.passages(), 3u);
    EXPECT_EQ(pending->load(), 3u);
}

// A connection that gives no final words for over half a minute: the oldest frames past the
// bound go as passages at once, and when the connection then dies the rest follow, so every
// frame sent is covered, with no gap. Words that come after all the same end the passage that
// the bound began.
TEST(KeptSpeech, PastHalfAMinuteWithoutWordsTheOldestAudioGoesAsAPassage) {
    boost::asio::io_context ioc;
    auto [tx, rx] = make_queue<SpeechChunk>(ioc.get_executor());
    Counter pending = std::make_shared<std::atomic<std::uint64_t>>(0);
    KeptSpeech kept(meeting_audio::StreamKind::Microphone, PassageRoad{tx, pending});
    tx.close();
    const auto frame = [](std::uint64_t ms) {
        return SttSamples{std::vector<float>(256, 0.25f), ms};
    };
    // (start, length) of each passage taken, in ms.
    const auto take = [&] {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        while (auto c = rx.try_receive()) out.emplace_back(c->start_ms, (c->wav.size() - 44) / 32);
        return out;
    };
    using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

    // 32 s of speech without a pause and without a word: 30 s are held at most.
    for (std::uint64_t i = 0; i < 2000; ++i) kept.sent(frame(1000 + 16 * i), 16 * (i + 1));
    EXPECT_EQ(kept.frames_held(), 1875u);
    EXPECT_TRUE(take().empty()) << "the passage is open until it is cut";
    kept.connection_ended(false);
    kept.cut();
    // A passage ends at 30 s; together they cover the whole 32 s from its first frame.
    EXPECT_EQ(take(), (Spans{{1000, 30'000}, {31'000, 2000}}));

    // On the next connection words come after 31 s: the passage the bound began ends, and the
    // frames after the words go when the connection dies.
    for (std::uint64_t i = 0; i < 1950; ++i) kept.sent(frame(50'000 + 16 * i), 16 * (i + 1));
    kept.heard_up_to(16 * 1900);
    EXPECT_EQ(take(), (Spans{{50'000, 75 * 16}}));
    kept.connection_ended(false);
    kept.cut();
    EXPECT_EQ(take(), (Spans{{50'000 + 1900 * 16, 50 * 16}}));
    EXPECT_EQ(kept.passages(), 4u);
}

}  // namespace
}  // namespace brisko
