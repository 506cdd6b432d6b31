// The device message protocol and the small pure pieces of the connection loop: message bodies,
// the socket URL, close codes, the back-off delay and the OS version text. No Asio here.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/types.h"

namespace brisko {

// How one device session ended; consumed only by the connection loop.
enum class BridgeOutcome : std::uint8_t {
    dropped_before_ready = 0,
    dropped_after_ready = 1,
    token_rejected = 2,
    unknown_device = 3,
    device_revoked = 4,
    reconnect_now = 5,
};

inline constexpr std::string_view kBridgeLogTarget = "brisko_desktop_lib::bridge";
inline constexpr std::string_view kDeviceSocketPath = "/v1/devices/ws";
// The keep-alive message, always the same 15 characters.
inline constexpr std::string_view kPingMessage = R"({"type":"ping"})";
inline constexpr std::string_view kSignInEndedText =
    "Your sign-in ended. Sign in again to reconnect this laptop.";

// Fixed times of the bridge, before scaling.
inline constexpr std::chrono::seconds kOpenLimit{15};  // socket opening, wait for ready
inline constexpr std::chrono::seconds kHttpLimit{15};  // /v1/me and the registration
inline constexpr std::chrono::seconds kPingEvery{25};
inline constexpr std::chrono::seconds kTokenCheckEvery{20};
inline constexpr std::int64_t kTokenRefreshMargin = 89;  // seconds left that trigger a refresh
// Largest incoming message; a file write from an agent arrives as one message.
inline constexpr std::size_t kMaxDeviceMessage = 64 * 1024 * 1024;
// Device messages nest a few levels; a frame nested deeper is not built (see parse_incoming).
inline constexpr std::size_t kMaxDeviceNesting = kMaxJsonDepth;

// The back-off between failed attempts: 1, 2, 4, 8, 16, then 30 s for good.
class Backoff {
  public:
    static constexpr std::chrono::seconds kFirst{1};
    static constexpr std::chrono::seconds kCeiling{30};

    std::chrono::seconds current() const { return delay_; }
    void grow() { delay_ = delay_ * 2 > kCeiling ? kCeiling : delay_ * 2; }
    void reset() { delay_ = kFirst; }

  private:
    std::chrono::seconds delay_ = kFirst;
};

// "https://" becomes "wss://", "http://" becomes "ws://" (exact, case-sensitive), then the path.
std::string device_socket_url(std::string_view api_url);

// The outcome of a close frame from the service, before or after ready.
BridgeOutcome close_outcome(std::optional<std::uint16_t> code, bool after_ready);

// Outgoing messages, compact with keys in byte order.
std::string hello_message(std::string_view access_token, const Prefs& prefs, const Uuid& device_id,
                          std::string_view os_version);
std::string auth_message(std::string_view access_token);
// The current folders and shell setting, for a live session.
std::string folders_message(const Prefs& prefs);
// The device record posted when registering.
std::string device_record(std::string_view computer_name, std::string_view os_version);

// An incoming text frame, sorted by what the session does with it.
struct IncomingMessage {
    enum class Kind { ignored, ready, request, cancel, revoked, chatgpt };
    Kind kind = Kind::ignored;
    nlohmann::json body;     // the whole parsed message (null when ignored)
    std::string request_id;  // for cancel
};
// Never fails: text that is not a JSON object with a known string `type` is `ignored`, and a
// cancel without a string request_id too. A frame nested too deep to parse is read only for its
// top-level `type` and `request_id`: a cancel still cancels, and a request's body holds those
// two and `kTooDeepMember` set to true, so that the request is answered with an error; any other
// such frame is ignored.
inline constexpr std::string_view kTooDeepMember = "nested_too_deep";
IncomingMessage parse_incoming(std::string_view text);

// Who is signed in, from the ready message; missing or mistyped members take their defaults.
Identity identity_from_ready(const nlohmann::json& ready);

// The OS text from the contents of /etc/os-release (nullopt when unreadable).
std::string os_version_from_release(std::optional<std::string_view> os_release);
// The OS text of this machine: PRETTY_NAME of /etc/os-release, else "linux".
std::string os_version_text();

// A string value that reads as a UUID.
std::optional<Uuid> json_uuid(const nlohmann::json* value);

}  // namespace brisko
