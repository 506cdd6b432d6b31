// The fake live speech-to-text service for tests: a WebSocket on 127.0.0.1 (port 0 by default),
// TLS with a throw-away CA by default, on a thread of its own.
//
//   FakeStt stt;                                        // accepts "Bearer stt-test-key"
//   stt.set_script({.after_config = {SttStep::send(FakeStt::tokens({{.text = "Hi"}}))}});
//   ... connect to stt.url() trusting stt.ca_pem() ...
//   stt.wait_for([&] { return stt.connections().size() == 1; }, 5s);
//
// Every connection records its upgrade request, the first text message (the configuration)
// and every message after it, in order. Answers come from the script of the connection (one
// per connection in turn, the last repeats) and from the send/close/drop controls, which act
// on the newest open connection (or on every open one). Every member is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brisko::fake {

// One step the service takes on a connection.
struct SttStep {
    enum class Kind { text, close, drop };
    Kind kind = Kind::text;
    std::string text{};
    std::optional<std::uint16_t> code{};  // for close: none sends a close frame without a code

    static SttStep send(std::string text) { return {Kind::text, std::move(text), std::nullopt}; }
    static SttStep close(std::optional<std::uint16_t> code = std::nullopt) {
        return {Kind::close, {}, code};
    }
    static SttStep drop() { return {Kind::drop, {}, std::nullopt}; }
};

struct SttScript {
    // The upgrade is refused (with `refuse_status`) unless Authorization is "Bearer " and this
    // key.
    std::string api_key = "stt-test-key";
    unsigned refuse_status = 401;
    // Read the upgrade request and never answer it; the connection stays open.
    bool stall_handshake = false;
    // Steps taken after the configuration message arrives (an early close goes here).
    std::vector<SttStep> after_config{};
    // Steps taken after the n-th audio frame (counted from 1) arrives.
    std::map<std::size_t, std::vector<SttStep>> after_frame{};
    // Steps taken after each {"type":"finalize"}.
    std::vector<SttStep> after_finalize{};
    // Steps taken after the empty text that ends the audio; by default the service says it
    // has sent everything.
    std::vector<SttStep> after_end{SttStep::send(R"({"finished":true,"tokens":[]})")};
    // Answer each finalize, and the end before its steps, as the real service does: one final
    // word for all the audio received since the last such word (its times span that audio, its
    // text names them), then "<fin>".
    bool words_on_finalize = false;
    // Also give such a word (without "<fin>") after every n-th audio frame, before that frame's
    // steps, as the real service gives final words while speech goes on; 0: never.
    std::size_t words_every = 0;
    // What such a word's text starts with, before "{start}-{end}".
    std::string word_prefix = "w";
};

// One message the client sent after the configuration.
struct SttEvent {
    enum class Kind { audio, finalize, keepalive, end, other_text };
    Kind kind = Kind::other_text;
    std::string data;  // the frame's bytes or the text as sent
};

struct SttConnection {
    std::size_t number = 0;  // 1 for the first upgrade request, and so on
    std::string target;
    std::string authorization;  // "" when absent
    bool accepted = false;      // the upgrade was answered with 101
    std::optional<std::string> config_text{};
    nlohmann::json config{};  // the configuration parsed, null when it was not JSON
    std::vector<SttEvent> events{};
    std::size_t audio_frames = 0;
    std::size_t audio_bytes = 0;
    bool peer_closed = false;  // the client sent a close frame
    bool ended = false;        // the connection is gone
};

// A token of an answer; fields left empty are left out of the JSON.
struct SttToken {
    std::string text;
    std::optional<std::int64_t> start_ms{};
    std::optional<std::int64_t> end_ms{};
    bool is_final = true;
    std::optional<nlohmann::json> speaker{};
    std::optional<std::string> language{};
};

struct FakeSttOptions {
    bool tls = true;
    std::string host = "127.0.0.1";
    unsigned short port = 0;
};

class FakeStt {
  public:
    static constexpr const char* kPath = "/transcribe-websocket";

    explicit FakeStt(FakeSttOptions options = {});
    ~FakeStt();
    FakeStt(const FakeStt&) = delete;
    FakeStt& operator=(const FakeStt&) = delete;

    unsigned short port() const;
    std::string url() const;            // "wss://127.0.0.1:PORT/transcribe-websocket"
    const std::string& ca_pem() const;  // the CA to trust; empty without TLS

    void set_script(SttScript script);
    void set_scripts(std::vector<SttScript> scripts);

    // Controls of the newest open connection; false when there is none.
    bool send(std::string text);
    bool close(std::optional<std::uint16_t> code = std::nullopt);
    bool drop();
    // The same on every open connection; how many there were.
    std::size_t send_every(std::string text);
    std::size_t close_every(std::optional<std::uint16_t> code = std::nullopt);
    std::size_t drop_every();
    // The connections open now answer on without the steps their scripts had for a later frame.
    void calm_open();

    std::vector<SttConnection> connections() const;
    // Waits until cond() holds, re-checking after every connection event and message.
    bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const;

    // Answer texts in the service's format.
    static std::string tokens(const std::vector<SttToken>& list, bool finished = false);
    static std::string error(std::int64_t code, std::string message);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brisko::fake
