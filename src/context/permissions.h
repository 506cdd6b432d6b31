// Which window, on which page origin, may call which command. Checked at every page call.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisko {

// The program's page commands.
inline constexpr std::array<std::string_view, 26> kPageCommands{
    "add_folder",
    "app_state",
    "cancel_sign_in",
    "desktop_access_token",
    "desktop_chatgpt_sign_in",
    "desktop_sign_out",
    "meeting_dismiss_note",
    "meeting_explainer_answer",
    "meeting_offer_answer",
    "meeting_open",
    "meeting_set_auto_offer",
    "meeting_set_language",
    "meeting_start",
    "meeting_state",
    "meeting_stop",
    "notice_details",
    "open_agent_home",
    "open_settings",
    "prompt_answer",
    "prompt_details",
    "remove_folder",
    "revoke_grant",
    "set_allow_shell",
    "set_autostart",
    "sign_in",
    "sign_out",
};

// The page bridge's own commands, which act on the calling window only. The prefix keeps them
// apart from the program's commands, whose names never hold a ':'.
inline constexpr std::string_view kListenCommand = "shell:listen";
inline constexpr std::string_view kSetSizeCommand = "shell:set_size";
inline constexpr std::string_view kStartDraggingCommand = "shell:start_dragging";

// The origin of the embedded pages.
inline constexpr std::string_view kLocalScheme = "brisko-app";
inline constexpr std::string_view kLocalOrigin = "brisko-app://app";

// A tuple origin, compared field by field.
struct Origin {
    std::string scheme;  // lower case
    std::string host;    // lower case
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
    std::string text() const;
};

// The origin of an absolute URL with a host; http and https ports default to 80 and 443.
// nullopt for a URL that doesn't parse or has no host (its origin is opaque).
std::optional<Origin> parse_origin(std::string_view url);

// "allow-" and the command with "_" turned into "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// A capability: the windows it covers (patterns, "*" any run of characters), whether it applies to
// local pages and to which remote origins, and the permissions it grants.
struct Capability {
    std::string identifier;
    bool local = false;
    std::vector<Origin> remote;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

// The capability of the six local pages.
Capability local_pages_capability();
// The capability of the remote Agent Home page, in main only, on the web app's origin only;
// nullopt when the web app URL has no origin to grant.
std::optional<Capability> agent_home_capability(std::string_view app_url);

bool window_pattern_matches(std::string_view pattern, std::string_view label);

// The grant table. Starts with the local pages; Agent Home is merged in at set-up.
class Acl {
  public:
    Acl();

    // Fails for a permission the program doesn't define; nothing is merged then.
    std::expected<void, std::string> add(const Capability& capability);
    // Adds Agent Home's four commands; false, with a warning logged, when the URL has no origin.
    bool add_agent_home(std::string_view app_url);

    // A call from the window `label` whose top page is at `page_url`, made by a frame of
    // `frame_origin`. "Command {} not allowed by ACL" when no grant matches.
    std::expected<void, std::string> check(std::string_view label, std::string_view page_url,
                                           std::string_view frame_origin,
                                           std::string_view command) const;

  private:
    struct Entry {
        bool local = false;
        std::optional<Origin> remote;
        std::vector<std::string> windows;
    };
    using Table = std::map<std::string, std::vector<Entry>, std::less<>>;

    mutable std::mutex mutex_;
    Table allowed_;
    Table denied_;
};

}  // namespace brisko
