// Which window, on which page origin, may call which command. Checked at every page call. The
// program's commands come from the command table, which the layer above hands over, so the
// permission set keeps no list of its own that could drift from the dispatcher's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_access.h"

namespace brisko {

// The page bridge's own commands, which act on the calling window only. The prefix keeps them
// apart from the program's commands, whose names never hold a ':'.
inline constexpr std::string_view kListenCommand = "shell:listen";
inline constexpr std::string_view kSetSizeCommand = "shell:set_size";
inline constexpr std::string_view kStartDraggingCommand = "shell:start_dragging";
inline constexpr std::array kWindowCommandNames{kListenCommand, kSetSizeCommand,
                                                kStartDraggingCommand};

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

// A permission: its identifier and the one command it allows or denies.
struct Permission {
    std::string id;
    std::string allow;
    std::string deny;
};

// For each of `commands` an allow and a deny permission, then an allow permission for each of the
// page bridge's own commands.
std::vector<Permission> permission_set(std::span<const CommandAccess> commands);

// A capability: the windows it covers (patterns, "*" any run of characters), whether it applies to
// local pages and to which remote origins, and the permissions it grants.
struct Capability {
    std::string identifier;
    bool local = false;
    std::vector<Origin> remote;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

// The capability of the six local pages: the commands of `commands` they may call.
Capability local_pages_capability(std::span<const CommandAccess> commands);
// The capability of the remote Agent Home page, in main only, on the web app's origin only: the
// commands of `commands` it may call; nullopt when the web app URL has no origin to grant.
std::optional<Capability> agent_home_capability(std::string_view app_url,
                                                std::span<const CommandAccess> commands);

bool window_pattern_matches(std::string_view pattern, std::string_view label);

// The grant table over the permission set of the program's `commands`. Starts with the local
// pages; Agent Home is merged in at set-up.
class Acl {
  public:
    explicit Acl(std::span<const CommandAccess> commands);

    // Fails for a permission the program doesn't define; nothing is merged then.
    std::expected<void, std::string> add(const Capability& capability);
    // Adds the commands Agent Home may call; false, with a warning logged, when the URL has no
    // origin.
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
    struct Command {
        std::string name;
        CommandCallers callers;
    };

    // Both fixed when the table is made.
    std::vector<Command> commands_;
    std::vector<Permission> permissions_;
    mutable std::mutex mutex_;
    Table allowed_;
    Table denied_;
};

}  // namespace brisko
