// Records shared across the application's modules.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisko {

inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kUserAgent = "BriskoDesktop/0.1.0";
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kAppIdentifier = "com.brisko.desktop";

// A 16-byte UUID.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const Uuid&) const = default;
    // 36-character lower-case hyphenated text.
    std::string to_string() const;
    // Accepts 32 hex digits, the hyphenated form, braces around it, or "urn:uuid:" before it.
    static std::optional<Uuid> parse(std::string_view text);
    // A random (version 4) UUID; none when the system has no randomness to give.
    static std::optional<Uuid> random();
};

enum class Status : std::uint8_t {
    signed_out = 0,
    signing_in = 1,
    connecting = 2,
    connected = 3,
    offline = 4,
    revoked = 5,
};
std::string_view status_name(Status s);

enum class GrantKind : std::uint8_t { read = 0, write = 1, shell = 2 };
std::string_view grant_kind_name(GrantKind k);   // "read", "write", "shell"
std::string_view grant_kind_label(GrantKind k);  // "read", "save files", "run commands"
std::optional<GrantKind> parse_grant_kind(std::string_view name);

struct Grant {
    std::string agent_id;
    std::string agent_name;
    std::string avatar_seed;
    std::string folder;  // a full path, or "*"
    GrantKind kind = GrantKind::read;
    std::int64_t granted_at = 0;
    bool operator==(const Grant&) const = default;
};

struct Prefs {
    std::optional<Uuid> device_id;
    std::optional<Uuid> device_person;
    std::vector<std::string> folders;
    bool allow_shell = false;
    std::vector<Grant> grants;
    std::uint32_t grants_schema = 0;
    bool meeting_explainer_seen = false;
    std::vector<std::string> always_agents;  // legacy: read, never written
    bool operator==(const Prefs&) const = default;
};

struct ServiceConfig {
    std::string api_url;
    std::string app_url;
    std::string oidc_issuer;
    std::string client_id;
};

struct Identity {
    std::string name;
    std::string email;
    std::string organisation;
    std::string device_name;
    std::optional<Uuid> person_id;
    bool laptop_enabled = true;
};

struct TokenSet {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at = 0;  // Unix seconds
};

struct NoticeDetails {
    std::string agent_name;
    std::string avatar_seed;
    std::string text;
    // The program's own notice, drawn with its mark. Set only by the program: an agent's seed or
    // name, whatever it says, never makes a notice the program's.
    bool own = false;
};

struct ActivityEntry {
    std::string agent_name;
    std::string avatar_seed;
    std::string text;
    std::string outcome;
    std::int64_t at_unix_nanos = 0;  // UTC
};

struct TaskGrant {
    std::string agent_id;
    std::string agent_name;
    std::string avatar_seed;
    std::string task;
    std::string folder;
    GrantKind kind = GrantKind::read;
    std::int64_t expires_at = 0;  // Unix seconds
};

enum class PromptAnswer : std::uint8_t {
    allow_once = 0,
    allow_task = 1,
    allow_always = 2,
    deny = 3,
    cancelled = 4,
};

struct PromptDetails {
    std::string request_id;
    std::string agent_id;
    std::string agent_name;
    std::string avatar_seed;
    std::string tool;
    std::string action;
    // `action` without its folder, in turns: the program's words, the agent's, and so on.
    std::vector<std::string> action_turns;
    std::string detail;
    std::optional<std::string> warning;
    std::optional<std::string> folder;
    GrantKind kind = GrantKind::read;
    bool can_task = false;
    std::optional<std::string> always_label;
};

// The sending half of a device session's outgoing queue, callable from any thread. Returns false
// once the session closed.
using BridgeSender = std::function<bool(std::string)>;

}  // namespace brisko
