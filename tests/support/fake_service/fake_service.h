// The fake Brisko service for tests: REST routes, the device WebSocket and a development
// OpenID issuer, on 127.0.0.1 (port 0 by default), plain or TLS, on a thread of its own.
//
//   FakeService svc;                                   // healthy defaults everywhere
//   svc.on("GET", "/v1/me", Reply::json(500, {{"title", "down"}}));
//   svc.on_sequence("POST", FakeService::kTokenPath, {Reply::json(503, {}), Reply::json(200,
//   ...)}); svc.set_device_script({.close_before_ready = 4401}); auto hello =
//   svc.wait_message(type_is("hello"), 5s);
//
// Every call is thread-safe. Handlers run on the service's thread and must not call the
// blocking members (wait_*); the device_* controls run in place there. Scripted routes win over
// the defaults; the route added last wins among scripted ones.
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
#include <string_view>
#include <utility>
#include <vector>

namespace brisko::fake {

using Headers = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // without the query
    std::string query;   // without "?"
    Headers headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    nlohmann::json json() const;                        // null when the body is not JSON
    std::map<std::string, std::string> form() const;    // the body as a form (last value wins)
    std::map<std::string, std::string> params() const;  // the query as a form
};

struct Reply {
    unsigned status = 200;
    std::string body{};
    Headers headers{};
    milliseconds delay{0};
    bool stall = false;  // never answer; the connection stays open until the service stops
    bool drop = false;   // close the connection without an answer
    // Answer as if this route were not there: an older matching route, else the default. Lets a
    // handler act on some requests (an outage window, say) and leave the others alone.
    bool pass = false;

    static Reply json(unsigned status, const nlohmann::json& body);
    static Reply text(unsigned status, std::string body,
                      std::string content_type = "text/plain; charset=utf-8");
    static Reply stalled();
    static Reply dropped();
    static Reply passed();
};

using Handler = std::function<Reply(const Request&)>;

// What the device WebSocket does on each connection.
struct DeviceScript {
    static constexpr std::uint16_t kNoCode = 0;  // a close frame without a code

    std::optional<unsigned> refuse_status{};  // answer the upgrade with this HTTP status
    bool drop_upgrade = false;                // close the TCP connection instead of upgrading
    milliseconds upgrade_delay{0};            // wait this long before answering the upgrade
    // After the first hello:
    std::vector<std::string> before_ready{};            // frames sent before ready
    std::optional<std::uint16_t> close_before_ready{};  // close instead of ready
    bool send_ready = true;                             // false: stay silent
    std::optional<nlohmann::json> ready{};              // replaces the default ready message
    milliseconds ready_delay{0};
    std::vector<std::string> after_ready{};            // frames sent right after ready
    std::optional<std::uint16_t> close_after_ready{};  // close right after them
    bool drop_after_ready = false;                     // drop the TCP connection after them
    // Stop reading once the hello is read, until device_listen(): the app's close frame then
    // gets no answer while the connection stays open.
    bool deaf_after_hello = false;
};

struct DeviceMessage {
    std::size_t session = 0;  // 1 for the first connection, and so on
    bool binary = false;
    std::string text;
    nlohmann::json json;  // the parsed text, null when it is not JSON
};

// A predicate for wait_message: the message's type is exactly that.
std::function<bool(const nlohmann::json&)> type_is(std::string type);

// A meeting created through POST /v1/orgs/{org}/meetings, and what was sent to it since.
struct FakeMeeting {
    std::string id;
    std::string org;
    std::optional<std::string> idempotency_key{};
    nlohmann::json created{};                  // the body of the create call
    std::vector<nlohmann::json> segments{};    // segment batch bodies, in arrival order
    std::vector<std::string> chunk_queries{};  // the query of each passage upload, in order
    std::vector<std::size_t> chunk_sizes{};
    std::vector<std::string> stt_streams{};  // the `stream` of each stt-session call
    bool ended = false;
    bool deleted = false;
};

struct IssuedTokens {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
};

struct FakeServiceOptions {
    bool tls = false;
    // Names the TLS certificate is valid for; a test of a wrong host name leaves out 127.0.0.1.
    std::vector<std::string> cert_names = {"127.0.0.1", "localhost"};
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    // Called on the service's thread with one line per request and device message, for a person
    // to read: the time, the method and target, the outcome and the sizes; never a body, a
    // header or a credential in the query.
    std::function<void(const std::string&)> echo{};
};

class FakeService {
  public:
    static constexpr const char* kPersonId = "5b0c1f7e-3f5a-4d8e-9a51-2f1f8c7a6d01";
    static constexpr const char* kOrgId = "9d3e6a2b-8c41-4f0e-b7d2-6a5c4e3f2b10";
    static constexpr const char* kIssuerPath = "/realms/brisko";
    static constexpr const char* kAuthPath = "/realms/brisko/protocol/openid-connect/auth";
    static constexpr const char* kTokenPath = "/realms/brisko/protocol/openid-connect/token";
    static constexpr const char* kLogoutPath = "/realms/brisko/protocol/openid-connect/logout";
    static constexpr const char* kDevicePath = "/v1/devices/ws";

    explicit FakeService(FakeServiceOptions options = {});
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    unsigned short port() const;
    std::string url() const;            // "http://127.0.0.1:PORT" (https with TLS)
    std::string ws_url() const;         // the device socket: "ws://127.0.0.1:PORT/v1/devices/ws"
    std::string issuer_url() const;     // url() + "/realms/brisko"
    const std::string& ca_pem() const;  // the CA to trust; empty without TLS

    // REST script. method "*" matches every method.
    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Handler handler);
    void on_prefix(std::string method, std::string prefix, Reply reply);
    void on_prefix(std::string method, std::string prefix, Handler handler);
    // Answers in turn; the last one repeats.
    void on_sequence(std::string method, std::string path, std::vector<Reply> replies);
    void clear_routes();  // back to the defaults

    // Request log, including device upgrade requests.
    std::vector<Request> requests() const;
    std::vector<Request> requests(std::string_view method, std::string_view path) const;
    std::size_t count(std::string_view method, std::string_view path) const;

    // Waits until cond() holds, re-checking after every request, message and connection event.
    bool wait_for(const std::function<bool()>& cond, milliseconds timeout) const;
    std::optional<Request> wait_request(std::string_view method, std::string_view path,
                                        milliseconds timeout) const;

    // The healthy service's data.
    nlohmann::json me() const;  // the answer of GET /v1/me
    void set_me(nlohmann::json body);
    nlohmann::json meeting_settings() const;
    void set_meeting_settings(nlohmann::json body);
    // The answer of a stt-session call (200); none (the default) answers 409.
    void set_stt_session(std::optional<nlohmann::json> body);
    std::vector<nlohmann::json> registered_devices() const;  // bodies posted, with their "id"
    // Meetings created so far, oldest first; a create repeated with the same Idempotency-Key
    // gives the same meeting and is not listed twice.
    std::vector<FakeMeeting> meetings() const;

    // Device WebSocket script: one for every connection, or one per connection in turn (the
    // last repeats).
    void set_device_script(DeviceScript script);
    void set_device_scripts(std::vector<DeviceScript> scripts);
    // As the real service: a hello from a device id this service never registered is closed with
    // 4404 (the app then registers anew, under its own name). Off by default, so tests may greet
    // with any device id.
    void set_known_devices_only(bool on);
    // Extra frames to answer with whenever a message of that type arrives.
    void device_on(std::string type,
                   std::function<std::vector<std::string>(const nlohmann::json&)> answer);

    // Controls of the newest open device session; false when there is none.
    bool device_send(std::string text);
    bool device_send_json(const nlohmann::json& message);
    bool device_send_binary(std::string data);
    bool device_close(std::uint16_t code = DeviceScript::kNoCode);
    bool device_drop();
    bool device_ping();    // a WebSocket ping frame
    bool device_pong();    // an unasked pong frame
    bool device_listen();  // reading again after deaf_after_hello

    std::size_t device_connections() const;    // upgrades accepted so far
    std::size_t device_open_sessions() const;  // currently open
    std::size_t device_max_concurrent() const;
    // Close frames the app sent, in order: their code, none for a close frame without one.
    std::vector<std::optional<std::uint16_t>> device_peer_close_codes() const;
    std::vector<std::string> device_authorizations() const;  // per upgrade request, "" if none
    std::vector<DeviceMessage> device_messages() const;
    // The first message not yet taken by an earlier wait that matches; it is then taken.
    std::optional<nlohmann::json> wait_message(
        const std::function<bool(const nlohmann::json&)>& pred, milliseconds timeout);
    bool wait_device_sessions(std::size_t connections, milliseconds timeout) const;

    // Development issuer.
    void accept_refresh_token(std::string token);
    void revoke_refresh_token(const std::string& token);
    bool refresh_token_known(const std::string& token) const;
    void set_token_lifetime(std::int64_t expires_in);  // seconds; default 300
    // Leave refresh_token out of the refresh answers (the client keeps its token).
    void set_rotate_refresh_tokens(bool rotate);
    std::vector<IssuedTokens> issued_tokens() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brisko::fake
