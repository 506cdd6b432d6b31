// The fake speech-to-text service's network side: one upgrade request a connection on the shared
// loopback server. The test thread reaches connections only through the server's thread.
#include "fake_stt.h"

#include <condition_variable>
#include <mutex>

#include "loopback_server.h"

namespace brisko::fake {

using nlohmann::json;

namespace {

// Sorts a message for the log: every binary frame is audio, an empty text message is the end of
// the stream, and only the two exact control strings count as finalize or keepalive, so a
// keepalive with extra spaces or fields falls to other_text.
SttEvent::Kind classify(bool binary, const std::string& data) {
    if (binary) {
        return SttEvent::Kind::audio;
    }
    if (data.empty()) {
        return SttEvent::Kind::end;
    }
    if (data == R"({"type":"finalize"})") {
        return SttEvent::Kind::finalize;
    }
    if (data == R"({"type":"keepalive"})") {
        return SttEvent::Kind::keepalive;
    }
    return SttEvent::Kind::other_text;
}

// A drop step, and any kind the switch does not name, becomes a drop, since control leaves the
// switch and reaches the final return.
WsStep to_step(SttStep step) {
    switch (step.kind) {
        case SttStep::Kind::text:
            return {.kind = WsStep::Kind::text, .data = std::move(step.text)};
        case SttStep::Kind::close:
            return {.kind = WsStep::Kind::close, .code = step.code};
        case SttStep::Kind::drop:
            break;
    }
    return {.kind = WsStep::Kind::drop};
}

}  // namespace

struct FakeStt::Impl {
    explicit Impl(FakeSttOptions opts);

    // Log access; every change wakes wait_for.
    template <typename Fn>
    auto change(Fn fn) {
        // The notify runs under the lock before fn, so a woken waiter cannot take the mutex until
        // fn is done and sees the finished change.
        std::lock_guard lock(mutex);
        ++generation;
        changed.notify_all();
        return fn();
    }
    Exchange route(const HttpRequest& request);
    bool post_steps(std::vector<SttStep> steps);
    std::size_t post_steps_to_each(const std::vector<SttStep>& steps);

    FakeSttOptions options;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::uint64_t generation = 0;
    // One entry per request, in arrival order; Session and route refer to entries by position, and
    // the shown code only appends, so those positions stay valid.
    std::vector<SttConnection> log;
    // Starts with one default script, and set_scripts keeps it non-empty, so route always has a
    // script to pick.
    std::vector<SttScript> scripts{SttScript{}};
    // Connections opened before this one no longer play their scripted steps after a frame.
    std::size_t calm_before = 0;
    // Last: stopped first, while the log its connections write to is still there.
    std::unique_ptr<LoopbackServer> server;
};

namespace {

using Impl = FakeStt::Impl;

void send_all(WebSocket& socket, const std::vector<SttStep>& steps) {
    for (const auto& s : steps) {
        socket.send(to_step(s));
    }
}

// One accepted connection: the configuration first, then audio and control messages, each
// logged and answered from the connection's script.
class Session final : public WebSocketHandler {
  public:
    // The session keeps its own copy of the script, so set_scripts after the upgrade does not
    // change a running connection.
    Session(Impl& impl, std::size_t index, SttScript script)
        : impl_(impl), index_(index), script_(std::move(script)) {}

    void opened(WebSocket& /*socket*/) override {
        impl_.change([&] { impl_.log[index_].accepted = true; });
    }

    void message(WebSocket& socket, bool binary, std::string data) override {
        // Only a text message can be the configuration; binary frames that come before it are
        // logged and counted as audio.
        if (!config_seen_ && !binary) {
            config_seen_ = true;
            impl_.change([&] {
                auto& c = impl_.log[index_];
                // Parsed without exceptions; text that is not valid JSON is stored as null, while
                // the raw text stays in config_text.
                c.config = json::parse(data, nullptr, false);
                if (c.config.is_discarded()) {
                    c.config = nullptr;
                }
                c.config_text = std::move(data);
            });
            send_all(socket, script_.after_config);
            return;
        }
        const auto kind = classify(binary, data);
        // The size is read here because data is moved into the log inside change.
        const std::size_t size = data.size();
        impl_.change([&] {
            auto& c = impl_.log[index_];
            if (kind == SttEvent::Kind::audio) {
                ++c.audio_frames;
                c.audio_bytes += data.size();
            }
            c.events.push_back({kind, std::move(data)});
        });
        if (kind == SttEvent::Kind::audio) {
            ++frames_;
            // 16-bit samples at 16 kHz are 32 bytes a millisecond, so a 3200-byte frame adds 100
            // ms; integer division drops each frame's remainder, so 100-byte frames add 3 ms each.
            received_ms_ += size / 32;  // 16-bit samples at 16 kHz
            // With words_every at 3, words go out after frames 3, 6, 9 and so on; 0 turns this
            // off.
            if (script_.words_every > 0 && frames_ % script_.words_every == 0) {
                words_so_far(socket, false);
            }
            // after_frame is keyed by the frame count from 1, and its steps are skipped for
            // connections logged before the last calm_open.
            if (auto it = script_.after_frame.find(frames_);
                it != script_.after_frame.end() && !calmed()) {
                send_all(socket, it->second);
            }
        } else if (kind == SttEvent::Kind::finalize) {
            if (script_.words_on_finalize) {
                words_so_far(socket, true);
            }
            send_all(socket, script_.after_finalize);
        } else if (kind == SttEvent::Kind::end) {
            // The end of the stream also flushes words, so audio after the last finalize still
            // gets its word before the after_end steps.
            if (script_.words_on_finalize) {
                words_so_far(socket, true);
            }
            send_all(socket, script_.after_end);
        }
    }

    void peer_close(std::optional<std::uint16_t> /*code*/) override {
        impl_.change([&] { impl_.log[index_].peer_closed = true; });
    }

    void closed() override {
        impl_.change([&] { impl_.log[index_].ended = true; });
    }

  private:
    bool calmed() const {
        // calm_before is written by the test thread in calm_open, so it is read under the mutex.
        std::lock_guard lock(impl_.mutex);
        return index_ < impl_.calm_before;
    }

    // One final word for the audio received since the last one, with "<fin>" after it when
    // `fin`; nothing when no audio came between.
    void words_so_far(WebSocket& socket, bool fin) {
        // The word covers the audio from heard_ms_ to received_ms_, then heard_ms_ catches up:
        // with 100 heard and 250 received, the word is the prefix plus "100-250", with start 100
        // and end 250.
        if (received_ms_ <= heard_ms_) {
            return;
        }
        const auto start = static_cast<std::int64_t>(heard_ms_);
        const auto end = static_cast<std::int64_t>(received_ms_);
        heard_ms_ = received_ms_;
        std::vector<SttToken> words = {
            {.text = script_.word_prefix + std::to_string(start) + "-" + std::to_string(end),
             .start_ms = start,
             .end_ms = end}};
        if (fin) {
            words.push_back({.text = "<fin>"});
        }
        socket.send({.kind = WsStep::Kind::text, .data = FakeStt::tokens(words)});
    }

    Impl& impl_;
    std::size_t index_;
    SttScript script_;
    bool config_seen_ = false;
    std::size_t frames_ = 0;
    std::uint64_t received_ms_ = 0;  // audio received on this connection
    std::uint64_t heard_ms_ = 0;     // audio answered with words
};

// Optional fields get a key only when they are set, so an unset value adds no key rather than a
// null.
void put_token(json& list, const SttToken& t) {
    json token = {{"text", t.text}, {"is_final", t.is_final}};
    if (t.start_ms) {
        token["start_ms"] = *t.start_ms;
    }
    if (t.end_ms) {
        token["end_ms"] = *t.end_ms;
    }
    if (t.speaker) {
        token["speaker"] = *t.speaker;
    }
    if (t.language) {
        token["language"] = *t.language;
    }
    list.push_back(std::move(token));
}

}  // namespace

FakeStt::Impl::Impl(FakeSttOptions opts) : options(std::move(opts)) {
    LoopbackServerOptions server_options;
    server_options.tls = options.tls;
    server_options.host = options.host;
    server_options.port = options.port;
    // Without keep-alive each connection carries one request, which matches one log entry per
    // request.
    server_options.keep_alive = false;
    server_options.request_timeout = std::chrono::seconds(30);
    server_options.body_limit = 64 * 1024;
    // Audio arrives as WebSocket messages, so the message limit is far above the 64 KiB limit on
    // HTTP bodies.
    server_options.message_limit = 64 * 1024 * 1024;
    server = std::make_unique<LoopbackServer>(
        std::move(server_options), [this](const HttpRequest& request) { return route(request); });
}

Exchange FakeStt::Impl::route(const HttpRequest& request) {
    const auto auth = request.header("Authorization");
    // Every request is logged before it is judged, so refused and stalled requests also appear in
    // connections(). Connection i plays scripts[i], or the last script when there are fewer: with
    // two scripts, the third connection gets scripts[1].
    auto [index, script] = change([&] {
        SttConnection c;
        c.number = log.size() + 1;
        c.target = request.target;
        c.authorization = auth;
        log.push_back(std::move(c));
        const auto i = log.size() - 1;
        return std::pair{i, scripts[std::min(i, scripts.size() - 1)]};
    });
    if (script.stall_handshake) {
        // Hold the connection open without an answer until the service stops.
        return HttpAnswer{.stall = true};
    }
    // A request is refused unless it is an upgrade whose Authorization is exactly "Bearer "
    // followed by the script's api_key.
    if (!request.upgrade || auth != "Bearer " + script.api_key) {
        const std::string code = std::to_string(script.refuse_status);
        return HttpAnswer{.status = script.refuse_status,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = R"({"error_code":)" + code + R"(,"error_message":"refused"})",
                          .then = HttpAnswer::Then::cut,
                          .on_sent = [this, i = index] { change([&] { log[i].ended = true; }); }};
    }
    // The index ties the session to its log entry.
    return Upgrade{std::make_shared<Session>(*this, index, std::move(script))};
}

bool FakeStt::Impl::post_steps(std::vector<SttStep> steps) {
    // The steps go only to the newest socket, through the server's with_newest_socket, since
    // connections are reached only through the server's thread.
    return server->with_newest_socket([&](WebSocket& socket) { send_all(socket, steps); });
}

std::size_t FakeStt::Impl::post_steps_to_each(const std::vector<SttStep>& steps) {
    return server->with_each_socket([&](WebSocket& socket) { send_all(socket, steps); });
}

FakeStt::FakeStt(FakeSttOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeStt::~FakeStt() = default;

unsigned short FakeStt::port() const { return impl_->server->port(); }

std::string FakeStt::url() const {
    return std::string(impl_->server->tls() ? "wss://" : "ws://") + impl_->options.host + ":" +
           std::to_string(port()) + kPath;
}

const std::string& FakeStt::ca_pem() const { return impl_->server->ca_pem(); }

void FakeStt::set_script(SttScript script) { set_scripts({std::move(script)}); }

void FakeStt::set_scripts(std::vector<SttScript> scripts) {
    // An empty list is replaced by one default script, so scripts.size() - 1 in route cannot wrap
    // around.
    if (scripts.empty()) {
        scripts.emplace_back();
    }
    impl_->change([&] { impl_->scripts = std::move(scripts); });
}

bool FakeStt::send(std::string text) { return impl_->post_steps({SttStep::send(std::move(text))}); }
bool FakeStt::close(std::optional<std::uint16_t> code) {
    return impl_->post_steps({SttStep::close(code)});
}
bool FakeStt::drop() { return impl_->post_steps({SttStep::drop()}); }
std::size_t FakeStt::send_every(std::string text) {
    return impl_->post_steps_to_each({SttStep::send(std::move(text))});
}
std::size_t FakeStt::close_every(std::optional<std::uint16_t> code) {
    return impl_->post_steps_to_each({SttStep::close(code)});
}
std::size_t FakeStt::drop_every() { return impl_->post_steps_to_each({SttStep::drop()}); }

// Connections logged up to now stop playing after_frame steps, and later ones still play them;
// this does not go through change, so it does not wake wait_for.
void FakeStt::calm_open() {
    std::lock_guard lock(impl_->mutex);
    impl_->calm_before = impl_->log.size();
}

std::vector<SttConnection> FakeStt::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

bool FakeStt::wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::uint64_t seen;
        {
            std::lock_guard lock(impl_->mutex);
            // generation is read before cond is checked, so a change between the check and the
            // wait leaves generation different and the wait returns at once instead of missing it.
            seen = impl_->generation;
        }
        if (cond()) {
            return true;
        }
        std::unique_lock lock(impl_->mutex);
        if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->generation != seen; })) {
            // On timeout cond is checked once more without the lock, so a change that lands at the
            // deadline still counts.
            lock.unlock();
            return cond();
        }
    }
}

std::string FakeStt::tokens(const std::vector<SttToken>& list, bool finished) {
    // The tokens array is always present, even when empty, while "finished" appears only when
    // asked for.
    json message = {{"tokens", json::array()}};
    for (const auto& t : list) {
        put_token(message["tokens"], t);
    }
    if (finished) {
        message["finished"] = true;
    }
    return message.dump();
}

std::string FakeStt::error(std::int64_t code, std::string message) {
    // The error message carries an empty tokens array next to the error fields.
    return json{
        {"error_code", code}, {"error_message", std::move(message)}, {"tokens", json::array()}}
        .dump();
}

}  // namespace brisko::fake
