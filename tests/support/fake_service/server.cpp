// The fake service's network side: its routes and its device WebSocket on the shared loopback
// server. Sessions live on the server's thread; the test thread reaches them only through it.
#include "loopback_server.h"
#include "state.h"

namespace brisko::fake {

using detail::DeviceAction;

// Owns the options, the state and the loopback server. The server's request callback captures this
// Impl, so each request from the server thread goes through route into the same State that the
// test thread reads.
struct FakeService::Impl {
    explicit Impl(FakeServiceOptions opts);

    // Sends ordinary requests to the state and turns a WebSocket upgrade on the device path into a
    // DeviceSession, or into the drop or refusal that its script asks for.
    Exchange route(const HttpRequest& request);
    // Runs `fn` on the newest open device session; false when there is none.
    bool with_session(const std::function<void(WebSocket&)>& fn) {
        return server->with_newest_socket(fn);
    }

    // Kept for url and ws_url, which build the address from the configured host.
    FakeServiceOptions options;
    // Built from options.echo in the constructor's initializer list, so it must be declared after
    // options.
    detail::State state;
    // Last: stopped first, while the state its sessions use is still there.
    std::unique_ptr<LoopbackServer> server;
};

namespace {

// Maps each action kind one to one and moves the text. The close code is copied only when it
// differs from DeviceScript::kNoCode, so in that case step.code keeps its default. The delay is
// always copied.
WsStep to_step(DeviceAction action) {
    WsStep step;
    switch (action.kind) {
        case DeviceAction::Kind::text:
            step.kind = WsStep::Kind::text;
            break;
        case DeviceAction::Kind::close:
            step.kind = WsStep::Kind::close;
            break;
        case DeviceAction::Kind::drop:
            step.kind = WsStep::Kind::drop;
            break;
        case DeviceAction::Kind::delay:
            step.kind = WsStep::Kind::delay;
            break;
        case DeviceAction::Kind::ping:
            step.kind = WsStep::Kind::ping;
            break;
        case DeviceAction::Kind::pong:
            step.kind = WsStep::Kind::pong;
            break;
    }
    step.data = std::move(action.text);
    step.binary = action.binary;
    if (action.code != DeviceScript::kNoCode) {
        step.code = action.code;
    }
    step.delay = action.delay;
    return step;
}

// A member-by-member copy of the server's request into the state's Request type, which is what
// routes and the request log hold.
Request to_request(const HttpRequest& in) {
    Request r;
    r.method = in.method;
    r.target = in.target;
    r.path = in.path;
    r.query = in.query;
    r.headers = in.headers;
    r.body = in.body;
    return r;
}

// One device session: the app's messages go to the state, which says what to send back.
class DeviceSession final : public WebSocketHandler {
  public:
    // number is the 1-based connection count from device_upgrade. The script is this session's own
    // copy, so clearing deaf_after_hello affects only this session.
    DeviceSession(detail::State& state, std::size_t number, DeviceScript script)
        : state_(state), number_(number), script_(std::move(script)) {}

    void opened(WebSocket& /*socket*/) override {
        // Marks the session as counted, so closed decrements device_open_ only for sessions that
        // incremented it. A socket that closes without ever opening leaves the count alone.
        opened_ = true;
        state_.device_opened();
    }

    void message(WebSocket& socket, bool binary, std::string data) override {
        // The state logs the message and decides the reply frames, which are sent in the order
        // returned. hello_seen_ is updated through the reference.
        for (auto& a :
             state_.device_message(number_, script_, hello_seen_, binary, std::move(data))) {
            socket.send(to_step(std::move(a)));
        }
        // After the first hello, reading pauses once. The flag is cleared so a later message
        // cannot pause reading again after device_listen resumes it.
        if (hello_seen_ && script_.deaf_after_hello) {
            socket.pause_reading();
            script_.deaf_after_hello = false;
        }
    }

    // Records the close code the app sent, or nullopt when its close frame carried none.
    void peer_close(std::optional<std::uint16_t> code) override { state_.device_peer_close(code); }

    void closed() override {
        if (opened_) {
            state_.device_closed();
        }
    }

  private:
    detail::State& state_;
    std::size_t number_;
    DeviceScript script_;
    bool hello_seen_ = false;
    bool opened_ = false;
};

// Copies the reply field by field into the server's answer, including the delay, stall and drop
// controls.
HttpAnswer to_answer(Reply reply) {
    HttpAnswer answer;
    answer.status = reply.status;
    answer.headers = std::move(reply.headers);
    answer.body = std::move(reply.body);
    answer.delay = reply.delay;
    answer.stall = reply.stall;
    answer.drop = reply.drop;
    return answer;
}

}  // namespace

// The server is created last, in the body, once options and state exist. From then on, requests
// can reach route.
FakeService::Impl::Impl(FakeServiceOptions opts) : options(std::move(opts)), state(options.echo) {
    LoopbackServerOptions server_options;
    server_options.tls = options.tls;
    server_options.cert_names = options.cert_names;
    server_options.host = options.host;
    server_options.port = options.port;
    server = std::make_unique<LoopbackServer>(
        std::move(server_options), [this](const HttpRequest& request) { return route(request); });
}

Exchange FakeService::Impl::route(const HttpRequest& in) {
    Request request = to_request(in);
    // Non-upgrade requests, and upgrades to any other path, go through state.answer. That call
    // logs the request, matches routes and echoes the outcome.
    if (!in.upgrade || request.path != kDevicePath) {
        return to_answer(state.answer(request));
    }
    // The upgrade is logged and counted before the script is looked at. So a dropped or refused
    // upgrade still appears in requests(), device_connections() and device_authorizations().
    state.log_request(request);
    auto [number, script] = state.device_upgrade(request);
    // A drop takes precedence over a refusal when a script sets both.
    if (script.drop_upgrade) {
        state.echo_exchange(request, "connection dropped, unanswered");
        return HttpAnswer{.drop = true};
    }
    if (script.refuse_status) {
        state.echo_exchange(request, std::to_string(*script.refuse_status) + ", upgrade refused");
        // The refusal answers with the script's status and a small JSON body, then shuts the
        // connection down instead of upgrading.
        return HttpAnswer{.status = *script.refuse_status,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = R"({"title":"upgrade refused"})",
                          .then = HttpAnswer::Then::shut_down};
    }
    // Read before the script is moved into the session.
    const auto delay = script.upgrade_delay;
    state.echo_exchange(request, "device connection " + std::to_string(number));
    return Upgrade{std::make_shared<DeviceSession>(state, number, std::move(script)), delay};
}

FakeService::FakeService(FakeServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeService::~FakeService() = default;

unsigned short FakeService::port() const { return impl_->server->port(); }

std::string FakeService::url() const {
    // Uses the host exactly as configured and the port reported by the server. The scheme follows
    // whether the server runs TLS.
    return std::string(impl_->server->tls() ? "https://" : "http://") + impl_->options.host + ":" +
           std::to_string(port());
}

std::string FakeService::ws_url() const {
    return std::string(impl_->server->tls() ? "wss://" : "ws://") + impl_->options.host + ":" +
           std::to_string(port()) + kDevicePath;
}

std::string FakeService::issuer_url() const { return url() + kIssuerPath; }

const std::string& FakeService::ca_pem() const { return impl_->server->ca_pem(); }

void FakeService::on(std::string method, std::string path, Reply reply) {
    // Wraps a fixed reply in a handler that returns a copy of it on every match.
    on(std::move(method), std::move(path), [reply](const Request&) { return reply; });
}

void FakeService::on(std::string method, std::string path, Handler handler) {
    // false selects exact path matching, while on_prefix passes true.
    impl_->state.add_route(std::move(method), std::move(path), false, std::move(handler));
}

void FakeService::on_prefix(std::string method, std::string prefix, Reply reply) {
    on_prefix(std::move(method), std::move(prefix), [reply](const Request&) { return reply; });
}

void FakeService::on_prefix(std::string method, std::string prefix, Handler handler) {
    impl_->state.add_route(std::move(method), std::move(prefix), true, std::move(handler));
}

void FakeService::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
    // An empty list registers nothing, since the handler below reads list[list.size() - 1].
    if (replies.empty()) {
        return;
    }
    // The mutex sits with the replies, and the counter is shared by every copy of the handler, so
    // calls from the server thread take turns. The index clamps at the last reply: with 3 replies,
    // calls 1 to 5 get replies 0, 1, 2, 2, 2.
    auto shared = std::make_shared<std::pair<std::mutex, std::vector<Reply>>>();
    shared->second = std::move(replies);
    auto next = std::make_shared<std::size_t>(0);
    on(std::move(method), std::move(path), [shared, next](const Request&) {
        std::lock_guard lock(shared->first);
        const auto& list = shared->second;
        const Reply& r = list[std::min(*next, list.size() - 1)];
        ++*next;
        return r;
    });
}

void FakeService::clear_routes() { impl_->state.clear_routes(); }

std::vector<Request> FakeService::requests() const { return impl_->state.requests(); }

std::vector<Request> FakeService::requests(std::string_view method, std::string_view path) const {
    std::vector<Request> out;
    for (auto& r : impl_->state.requests()) {
        // Matches the method, or any method for "*", and the exact path without its query, in log
        // order.
        if ((method == "*" || r.method == method) && r.path == path) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::size_t FakeService::count(std::string_view method, std::string_view path) const {
    return requests(method, path).size();
}

// Returns true as soon as cond holds, and false when it still fails after timeout.
bool FakeService::wait_for(const std::function<bool()>& cond, milliseconds timeout) const {
    return impl_->state.wait_for(cond, timeout);
}

std::optional<Request> FakeService::wait_request(std::string_view method, std::string_view path,
                                                 milliseconds timeout) const {
    // cond runs again after each state change. found takes the earliest matching request, so later
    // arrivals never replace it.
    std::optional<Request> found;
    wait_for(
        [&] {
            auto list = requests(method, path);
            if (!list.empty()) {
                found = list.front();
            }
            return found.has_value();
        },
        timeout);
    return found;
}

nlohmann::json FakeService::me() const { return impl_->state.me(); }
void FakeService::set_me(nlohmann::json body) { impl_->state.set_me(std::move(body)); }
nlohmann::json FakeService::meeting_settings() const { return impl_->state.meeting_settings(); }
void FakeService::set_meeting_settings(nlohmann::json body) {
    impl_->state.set_meeting_settings(std::move(body));
}
void FakeService::set_stt_session(std::optional<nlohmann::json> body) {
    impl_->state.set_stt_session(std::move(body));
}
std::vector<FakeMeeting> FakeService::meetings() const { return impl_->state.meetings(); }
std::vector<nlohmann::json> FakeService::registered_devices() const {
    return impl_->state.registered_devices();
}

void FakeService::set_device_script(DeviceScript script) {
    impl_->state.set_device_scripts({std::move(script)});
}
void FakeService::set_device_scripts(std::vector<DeviceScript> scripts) {
    impl_->state.set_device_scripts(std::move(scripts));
}
void FakeService::set_known_devices_only(bool on) { impl_->state.set_known_devices_only(on); }
void FakeService::device_on(std::string type,
                            std::function<std::vector<std::string>(const nlohmann::json&)> answer) {
    impl_->state.device_on(std::move(type), std::move(answer));
}

bool FakeService::device_send(std::string text) {
    // Acts on the newest open session and returns false when no session is open. The same holds
    // for each device_* action below.
    return impl_->with_session([&](WebSocket& s) { s.send({.data = std::move(text)}); });
}

bool FakeService::device_send_binary(std::string data) {
    return impl_->with_session(
        [&](WebSocket& s) { s.send({.data = std::move(data), .binary = true}); });
}

bool FakeService::device_send_json(const nlohmann::json& message) {
    // The replace handler turns invalid UTF-8 in strings into replacement characters instead of
    // throwing while dumping.
    return device_send(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool FakeService::device_close(std::uint16_t code) {
    // Goes through to_step, so the close carries the given code.
    return impl_->with_session(
        [&](WebSocket& s) { s.send(to_step({DeviceAction::Kind::close, {}, code})); });
}

bool FakeService::device_drop() {
    return impl_->with_session([](WebSocket& s) { s.send({.kind = WsStep::Kind::drop}); });
}

bool FakeService::device_ping() {
    return impl_->with_session([](WebSocket& s) { s.send({.kind = WsStep::Kind::ping}); });
}

bool FakeService::device_pong() {
    return impl_->with_session([](WebSocket& s) { s.send({.kind = WsStep::Kind::pong}); });
}

bool FakeService::device_listen() {
    // Undoes the pause that deaf_after_hello puts on the newest session.
    return impl_->with_session([](WebSocket& s) { s.resume_reading(); });
}

std::size_t FakeService::device_connections() const { return impl_->state.device_connections(); }
std::size_t FakeService::device_open_sessions() const {
    return impl_->state.device_open_sessions();
}
std::vector<std::optional<std::uint16_t>> FakeService::device_peer_close_codes() const {
    return impl_->state.device_peer_close_codes();
}
std::size_t FakeService::device_max_concurrent() const {
    return impl_->state.device_max_concurrent();
}
std::vector<std::string> FakeService::device_authorizations() const {
    return impl_->state.device_authorizations();
}
std::vector<DeviceMessage> FakeService::device_messages() const {
    return impl_->state.device_messages();
}

// take_message marks what it returns, so each message is returned at most once. A second call with
// the same predicate gets the next match in arrival order.
std::optional<nlohmann::json> FakeService::wait_message(
    const std::function<bool(const nlohmann::json&)>& pred, milliseconds timeout) {
    std::optional<nlohmann::json> found;
    impl_->state.wait_for(
        [&] {
            found = impl_->state.take_message(pred);
            return found.has_value();
        },
        timeout);
    return found;
}

bool FakeService::wait_device_sessions(std::size_t connections, milliseconds timeout) const {
    // Counts upgrades to the device path, dropped and refused ones included, not sessions that are
    // open now.
    return wait_for([&] { return device_connections() >= connections; }, timeout);
}

void FakeService::accept_refresh_token(std::string token) {
    impl_->state.accept_refresh_token(std::move(token));
}
void FakeService::revoke_refresh_token(const std::string& token) {
    impl_->state.revoke_refresh_token(token);
}
bool FakeService::refresh_token_known(const std::string& token) const {
    return impl_->state.refresh_token_known(token);
}
void FakeService::set_token_lifetime(std::int64_t expires_in) {
    impl_->state.set_token_lifetime(expires_in);
}
void FakeService::set_rotate_refresh_tokens(bool rotate) {
    impl_->state.set_rotate_refresh_tokens(rotate);
}
std::vector<IssuedTokens> FakeService::issued_tokens() const {
    return impl_->state.issued_tokens();
}

}  // namespace brisko::fake
