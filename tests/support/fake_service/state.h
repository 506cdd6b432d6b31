// The fake service's data and script, shared by its network code and the test thread.
// No Asio here: every member locks the one mutex briefly and never calls out while locked.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>

#include "fake_service.h"

namespace brisko::fake::detail {

// One step of a device session's outgoing script.
struct DeviceAction {
    enum class Kind { text, close, drop, delay, ping, pong };
    Kind kind = Kind::text;
    std::string text{};
    std::uint16_t code = DeviceScript::kNoCode;
    milliseconds delay{0};
    bool binary = false;  // a text action sent as a binary frame
};

class State {
  public:
    explicit State(std::function<void(const std::string&)> echo);

    // REST
    void add_route(std::string method, std::string path, bool prefix, Handler handler);
    void clear_routes();
    // Keeps the request and answers it: the newest matching scripted route, else the default.
    // The echo gets one line on the exchange.
    Reply answer(const Request& request);
    void log_request(const Request& request);
    // One line on a request and how it ended, for the echo.
    void echo_exchange(const Request& request, const std::string& outcome);

    std::vector<Request> requests() const;
    bool wait_for(const std::function<bool()>& cond, milliseconds timeout) const;
    void notify();

    nlohmann::json me() const;
    void set_me(nlohmann::json body);
    nlohmann::json meeting_settings() const;
    void set_meeting_settings(nlohmann::json body);
    void set_stt_session(std::optional<nlohmann::json> body);
    std::vector<nlohmann::json> registered_devices() const;
    std::vector<FakeMeeting> meetings() const;

    // Device socket
    void set_device_scripts(std::vector<DeviceScript> scripts);
    void set_known_devices_only(bool on);
    void device_on(std::string type,
                   std::function<std::vector<std::string>(const nlohmann::json&)> answer);
    // A new upgrade request: its number (from 1) and its script.
    std::pair<std::size_t, DeviceScript> device_upgrade(const Request& request);
    void device_opened();
    void device_closed();
    // The app closed the socket with a close frame (its code, none without one).
    void device_peer_close(std::optional<std::uint16_t> code);
    std::vector<std::optional<std::uint16_t>> device_peer_close_codes() const;
    // Records an incoming message and returns what to send in answer.
    std::vector<DeviceAction> device_message(std::size_t session, const DeviceScript& script,
                                             bool& hello_seen, bool binary, std::string text);
    std::size_t device_connections() const;
    std::size_t device_open_sessions() const;
    std::size_t device_max_concurrent() const;
    std::vector<std::string> device_authorizations() const;
    std::vector<DeviceMessage> device_messages() const;
    std::optional<nlohmann::json> take_message(
        const std::function<bool(const nlohmann::json&)>& pred);

    // Issuer
    void accept_refresh_token(std::string token);
    void revoke_refresh_token(const std::string& token);
    bool refresh_token_known(const std::string& token) const;
    void set_token_lifetime(std::int64_t seconds);
    void set_rotate_refresh_tokens(bool rotate);
    std::vector<IssuedTokens> issued_tokens() const;

  private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix;
        Handler handler;
    };
    struct PendingCode {
        std::string challenge;
        std::string redirect_uri;
    };

    Reply default_reply(const Request& request);
    Reply issuer_reply(const Request& request);
    Reply token_reply(const Request& request);
    // The meetings routes (meetings.cpp).
    Reply meetings_reply(const Request& request, const std::vector<std::string>& parts);
    FakeMeeting* find_meeting(const std::string& id);  // mutex held
    nlohmann::json ready_message(const nlohmann::json& hello) const;
    std::string random_hex(std::size_t bytes);
    std::string new_uuid();
    IssuedTokens issue_tokens(bool with_refresh);
    // A line for the log a person reads: the time, then what happened. No bodies, no headers.
    void echo(const std::string& what);
    Reply reply_to(const Request& request);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t generation_ = 0;
    std::function<void(const std::string&)> echo_;
    std::mt19937_64 random_;

    std::vector<Route> routes_;
    std::vector<Request> requests_;

    nlohmann::json me_;
    nlohmann::json settings_;
    std::optional<nlohmann::json> stt_session_;
    std::vector<nlohmann::json> devices_;
    bool known_devices_only_ = false;
    std::vector<FakeMeeting> meetings_;

    std::vector<DeviceScript> scripts_;
    std::map<std::string, std::function<std::vector<std::string>(const nlohmann::json&)>>
        device_answers_;
    std::size_t device_connections_ = 0;
    std::size_t device_open_ = 0;
    std::size_t device_max_ = 0;
    std::vector<std::optional<std::uint16_t>> device_peer_closes_;
    std::vector<std::string> authorizations_;
    std::vector<DeviceMessage> messages_;
    std::vector<bool> taken_;

    std::map<std::string, PendingCode> codes_;
    std::set<std::string> refresh_tokens_;
    std::int64_t token_lifetime_ = 300;
    bool rotate_ = true;
    std::vector<IssuedTokens> issued_;
};

// Percent-decoding of form fields and query strings ("+" is a space).
std::map<std::string, std::string> decode_form(std::string_view text);
std::string encode_component(std::string_view text);

}  // namespace brisko::fake::detail
