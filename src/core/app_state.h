// The state snapshot the local pages show, and the helpers it shares with its neighbours.
//
// Lock order: Core.identity, Core.autostart, Core.task_grants (released again), Core.activity,
// Core.sign_in_error, Core.sign_in_link. Prefs, status, the status line's locks and refresh_token
// are taken and released before identity. Hold no Core lock while calling build_app_state,
// emit_state or set_status. The subsystems' states (requests_state, sign_in_state, chatgpt_state)
// are made on first use without taking any Core lock, and their fields are locks of their own like
// Core's.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace brisko {

struct Core;

struct FolderEntry {
    std::string path, display, name;
    bool missing = false;
};

struct GrantEntry {
    std::string id, scope, agent_name, avatar_seed, folder, kind;
    std::optional<std::int64_t> minutes_left;
};

struct AppState {
    Status status = Status::signed_out;
    std::string status_text;
    bool signed_in = false;
    std::optional<Identity> identity;
    std::optional<Uuid> device_id;
    std::vector<FolderEntry> folders;
    bool allow_shell = false;
    bool autostart = false;
    std::vector<GrantEntry> grants;
    std::vector<ActivityEntry> activity;
    bool busy = false;
    std::string server;
    std::optional<std::string> sign_in_error;
    std::optional<std::string> sign_in_link;
};

AppState build_app_state(Core& core);
std::string app_state_json(const AppState& state);
// Refreshes the tray, then emits state-changed with a fresh snapshot.
void emit_state(Core& core);

std::vector<Grant> clone_grants(const std::vector<Grant>& grants);
std::string grant_id(std::string_view scope, std::string_view agent_id, std::string_view task,
                     std::string_view folder, GrantKind kind);
std::string folder_label(std::string_view folder);
// RFC 3339 UTC with the shortest exact fraction of 3, 6 or 9 digits (none at a whole second).
std::string rfc3339_utc(std::int64_t unix_nanos);

// Where the laptop's name can come from, in order of preference.
struct NameSources {
    std::optional<std::string> system_name;   // the host name the system reports
    std::optional<std::string> computername;  // COMPUTERNAME, when set and valid text
    std::optional<std::string> etc_hostname;  // /etc/hostname, when readable as UTF-8
    std::optional<std::string> hostname_cmd;  // `hostname`
};
std::string computer_name_from(const NameSources& sources);
std::string computer_name();
// Runs a program (no shell) and gives its trimmed standard output when it exits 0 with text.
std::optional<std::string> command_stdout(const std::string& program,
                                          const std::vector<std::string>& args);

}  // namespace brisko
