// The fake speech-to-text service against the real WebSocket client: the key check, the log of
// what the client sent, and each scripted answer.
#include "fake_stt.h"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "net/websocket.h"
#include "run_async.h"

namespace {

using namespace std::chrono_literals;
using brisko::fake::FakeStt;
using brisko::fake::SttConnection;
using brisko::fake::SttEvent;
using brisko::fake::SttScript;
using brisko::fake::SttStep;
using brisko::fake::SttToken;
using brisko::net::ws_connect;
using brisko::net::WsMessage;
using brisko::net::WsOptions;
using brisko::testing::run_async;
namespace asio = boost::asio;
using nlohmann::json;

// Sent as the first message of every exchange. The recording test expects the fake to keep it
// verbatim as config_text and to parse it into config, where sample_rate reads back as 16000.
const std::string kConfig =
    R"({"audio_format":"pcm_s16le","language_hints":["en"],"model":"m","num_channels":1,"sample_rate":16000})";

// An empty open_error means the handshake succeeded. timed_out is set only when opening fails.
// read_error is set when a read fails, and messages then holds whatever arrived before that
// failure.
struct Outcome {
    std::string open_error;
    bool timed_out = false;
    std::vector<WsMessage> messages;  // what arrived, up to the close or the end
    std::string read_error;
};

// Connects with the key, sends `out` (text, or binary when it starts with '\0'), then reads
// until the close, the end of the connection, or a message holding "finished".
asio::awaitable<Outcome> exchange(std::string url, std::string ca, std::string key,
                                  std::vector<std::string> out,
                                  std::chrono::milliseconds limit = 10s) {
    Outcome o;
    WsOptions options;
    options.tls.extra_ca_pem = std::move(ca);
    options.timeout = limit;
    // With no key, no Authorization header is sent at all, and the fake records the authorization
    // as an empty string.
    if (!key.empty()) {
        options.headers.emplace_back("Authorization", "Bearer " + key);
    }
    auto conn = co_await ws_connect(url, std::move(options));
    if (!conn) {
        o.open_error = conn.error().text;
        o.timed_out = conn.error().timed_out;
        co_return o;
    }
    // In these tests an empty text message marks the end of the audio: the fake logs it as an end
    // event and answers it.
    for (auto& m : out) {
        // A leading '\0' marks a binary message, and substr(1) strips it, so frame('a') puts
        // exactly 512 bytes on the wire.
        auto sent = (!m.empty() && m[0] == '\0') ? co_await (*conn)->write_binary(m.substr(1))
                                                 : co_await (*conn)->write_text(m);
        // EXPECT rather than ASSERT, so a failed write is reported but the reads below still run.
        EXPECT_TRUE(sent) << sent.error();
    }
    // Collects at most 20 messages, so a fake that keeps sending cannot keep the loop going.
    for (int i = 0; i < 20; ++i) {
        auto m = co_await (*conn)->read();
        if (!m) {
            o.read_error = m.error();
            break;
        }
        o.messages.push_back(*m);
        // The fake's last answer to the end is {"finished":true,...}, so stopping on it lets the
        // test finish without waiting for the server to close.
        if (m->kind == WsMessage::Kind::close ||
            m->data.find("\"finished\"") != std::string::npos) {
            break;
        }
    }
    (*conn)->cancel();
    co_return o;
}

// Two such frames give audio_frames 2 and audio_bytes 1024. At 16000 Hz mono s16le (32 bytes per
// ms), each frame is 16 ms of audio.
std::string frame(char fill) { return std::string(1, '\0') + std::string(512, fill); }

TEST(FakeStt, ChecksTheBearerKey) {
    struct Case {
        const char* name;
        std::string key;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"right key", "stt-test-key", true},
        {"wrong key", "other", false},
        {"no key", "", false},
    };
    // Each case starts its own FakeStt, so its connection log holds exactly this case's single
    // attempt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStt stt;
        // When the key is refused, opening fails and nothing from the list is sent.
        auto o = run_async(exchange(stt.url(), stt.ca_pem(), c.key, {kConfig, ""}));
        EXPECT_EQ(o.open_error.empty(), c.accepted) << o.open_error;
        const auto log = stt.connections();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].accepted, c.accepted);
        // The header is recorded as received, "Bearer " prefix included, and a missing header is
        // recorded as "".
        EXPECT_EQ(log[0].authorization, c.key.empty() ? "" : "Bearer " + c.key);
        // The request path is logged even for a refused handshake.
        EXPECT_EQ(log[0].target, FakeStt::kPath);
    }
}

TEST(FakeStt, RecordsTheConfigAndEveryMessageInOrderAndAnswersFromTheScript) {
    FakeStt stt;
    // The first token sets no is_final, and the expected JSON below shows it serialized as true.
    // speaker json(1) comes out as the number 1, and language appears only where it is set.
    const std::string first = FakeStt::tokens(
        {{.text = "Hel", .start_ms = 0, .end_ms = 200, .speaker = json(1)},
         {.text = "lo", .start_ms = 200, .end_ms = 480, .is_final = false, .language = "en"}});
    // after_frame is keyed by the count of audio frames received, so the first answer goes out
    // right after the second frame. The finalize gets a single "<fin>" token.
    stt.set_script({.after_frame = {{2, {SttStep::send(first)}}},
                    .after_finalize = {SttStep::send(FakeStt::tokens({{.text = "<fin>"}}))}});
    // Messages sent: config, two audio frames, finalize, keepalive, the empty end marker and an
    // unrecognized text.
    auto o = run_async(exchange(stt.url(), stt.ca_pem(), "stt-test-key",
                                {kConfig, frame('a'), frame('b'), R"({"type":"finalize"})",
                                 R"({"type":"keepalive"})", "", "odd"}));
    ASSERT_EQ(o.open_error, "");
    // Three answers: the one scripted after frame 2, the one after the finalize, and the finished
    // answer to the end, which stops exchange.
    ASSERT_EQ(o.messages.size(), 3u) << o.read_error;
    EXPECT_EQ(json::parse(o.messages[0].data),
              json::parse(R"({"tokens":[{"text":"Hel","is_final":true,"start_ms":0,"end_ms":200,
                  "speaker":1},{"text":"lo","is_final":false,"start_ms":200,"end_ms":480,
                  "language":"en"}]})"));
    // An exact string compare works because nlohmann::json keeps object keys sorted, so is_final
    // comes before text.
    EXPECT_EQ(o.messages[1].data, R"({"tokens":[{"is_final":true,"text":"<fin>"}]})");
    EXPECT_EQ(o.messages[2].data, R"({"finished":true,"tokens":[]})");

    // The client stops reading at "finished", possibly before the fake has logged "odd", so the
    // test waits until all six events are recorded.
    ASSERT_TRUE(stt.wait_for([&] { return stt.connections().at(0).events.size() == 6; }, 10s));
    const SttConnection c = stt.connections().at(0);
    EXPECT_EQ(c.config_text, kConfig);
    EXPECT_EQ(c.config.at("sample_rate"), 16000);
    // The config message counts as neither a frame nor audio bytes: 2 frames × 512 bytes = 1024.
    EXPECT_EQ(c.audio_frames, 2u);
    EXPECT_EQ(c.audio_bytes, 1024u);
    // The config is not an event. The empty text is end, and an unrecognized text such as "odd" is
    // other_text, with its data kept.
    const std::vector<SttEvent::Kind> kinds = {
        SttEvent::Kind::audio,     SttEvent::Kind::audio, SttEvent::Kind::finalize,
        SttEvent::Kind::keepalive, SttEvent::Kind::end,   SttEvent::Kind::other_text};
    ASSERT_EQ(c.events.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(c.events[i].kind, kinds[i]) << i;
    }
    EXPECT_EQ(c.events[0].data, std::string(512, 'a'));
    EXPECT_EQ(c.events[1].data, std::string(512, 'b'));
    EXPECT_EQ(c.events[5].data, "odd");
}

// Answering as the real service does: each finalize, and the end, with one final word spanning
// the audio since the last such word, then "<fin>"; nothing when no audio came between.
TEST(FakeStt, WordsOnFinalizeSpanTheAudioSinceTheLastWords) {
    FakeStt stt;
    // With words_on_finalize, the fake computes its answers from the audio received instead of
    // taking them from a script.
    stt.set_script({.words_on_finalize = true});
    const std::string finalize = R"({"type":"finalize"})";
    // Trace: frames a and b cover 0–32 ms, so the first finalize answers w0-32. The second
    // finalize follows no new audio and gets nothing. Frame c adds 16 ms, so the end answers
    // w32-48 before finished.
    auto o =
        run_async(exchange(stt.url(), stt.ca_pem(), "stt-test-key",
                           {kConfig, frame('a'), frame('b'), finalize, finalize, frame('c'), ""}));
    ASSERT_EQ(o.open_error, "");
    std::vector<std::string> texts;
    for (const auto& m : o.messages) texts.push_back(m.data);
    // Builds the expected answer: one final word named w<start>-<end> spanning those milliseconds,
    // then "<fin>".
    const auto words = [](std::int64_t start, std::int64_t end) {
        return FakeStt::tokens({{.text = "w" + std::to_string(start) + "-" + std::to_string(end),
                                 .start_ms = start,
                                 .end_ms = end},
                                {.text = "<fin>"}});
    };
    // Only three answers for two finalizes and one end, because the repeated finalize produced
    // none.
    EXPECT_EQ(texts, (std::vector<std::string>{words(0, 32), words(32, 48),
                                               R"({"finished":true,"tokens":[]})"}));
}

TEST(FakeStt, ScriptedErrorsAndEarlyEnds) {
    struct Case {
        const char* name;
        std::vector<SttStep> after_config;
        std::optional<WsMessage::Kind> last_kind;  // none: the read failed
        std::optional<std::uint16_t> close_code;
    };
    // Each script runs once the config arrives: an error then a close with code 1000, a bare
    // close, or a drop with no close frame.
    const std::vector<Case> cases = {
        {"error code",
         {SttStep::send(FakeStt::error(408, "late")), SttStep::close(1000)},
         WsMessage::Kind::close,
         1000},
        {"close without a code", {SttStep::close()}, WsMessage::Kind::close, std::nullopt},
        {"dropped", {SttStep::drop()}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStt stt;
        stt.set_script({.after_config = c.after_config});
        auto o = run_async(exchange(stt.url(), stt.ca_pem(), "stt-test-key", {kConfig}));
        ASSERT_EQ(o.open_error, "");
        // A dropped connection sends no close frame, so the first read fails and nothing is
        // collected.
        if (!c.last_kind) {
            EXPECT_TRUE(o.messages.empty());
            EXPECT_NE(o.read_error, "");
        } else {
            ASSERT_FALSE(o.messages.empty()) << o.read_error;
            EXPECT_EQ(o.messages.back().kind, *c.last_kind);
            EXPECT_EQ(o.messages.back().close_code, c.close_code);
        }
        // Only the error case sends two messages: the JSON error with error_code and
        // error_message, then its close.
        if (std::string(c.name) == "error code") {
            ASSERT_EQ(o.messages.size(), 2u);
            const auto answer = json::parse(o.messages[0].data);
            EXPECT_EQ(answer.at("error_code"), 408);
            EXPECT_EQ(answer.at("error_message"), "late");
        }
        // Waits until the fake marks the connection ended before this iteration's FakeStt goes
        // away.
        EXPECT_TRUE(stt.wait_for([&] { return stt.connections().at(0).ended; }, 10s));
    }
}

TEST(FakeStt, AStalledHandshakeNeverAnswers) {
    FakeStt stt;
    // The fake accepts the TCP connection but never answers the upgrade, so only the 300 ms limit
    // ends the attempt.
    stt.set_script({.stall_handshake = true});
    auto o = run_async(exchange(stt.url(), stt.ca_pem(), "stt-test-key", {kConfig}, 300ms));
    EXPECT_TRUE(o.timed_out) << o.open_error;
    const auto log = stt.connections();
    ASSERT_EQ(log.size(), 1u);
    // The attempt is logged even though it was never accepted.
    EXPECT_FALSE(log[0].accepted);
}

TEST(FakeStt, ControlsActOnTheNewestConnection) {
    FakeStt stt;
    // send returns false while no connection exists to act on.
    EXPECT_FALSE(stt.send("{}"));
    // An empty after_end leaves the end marker unanswered, so the only message the client reads is
    // the one pushed below.
    stt.set_script({.after_end = {}});
    Outcome o;
    // The client runs on its own thread because run_async blocks, and this thread has to push a
    // message while the exchange is waiting.
    std::thread client(
        [&] { o = run_async(exchange(stt.url(), stt.ca_pem(), "stt-test-key", {kConfig, ""})); });
    // Config is not logged as an event, so a non-empty event list means the end marker has arrived
    // and the connection can take a pushed message.
    ASSERT_TRUE(stt.wait_for(
        [&] {
            auto log = stt.connections();
            return !log.empty() && !log[0].events.empty();
        },
        10s));
    EXPECT_TRUE(stt.send(FakeStt::tokens({{.text = " world", .speaker = json("2")}}, true)));
    client.join();
    ASSERT_EQ(o.messages.size(), 1u) << o.read_error;
    // A speaker given as json("2") stays a JSON string on the wire.
    EXPECT_EQ(json::parse(o.messages[0].data).at("tokens").at(0).at("speaker"), "2");
}

}  // namespace
