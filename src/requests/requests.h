// Agent requests and the access policy: what a `request` from the service asks for, whether the
// agent may do it (laptop access, grants, the person's answer), and the messages that report it.
// The request task itself is handle_request in request_task.h; the pieces here are pure or
// touch one Core field each, so tests can reach them directly.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace brisko {

struct Core;

inline constexpr std::string_view kRequestsLogTarget = "brisko_desktop_lib::requests";

struct AgentInfo {
    std::string id;
    std::string name = "An agent";
    std::string avatar_seed;
    std::string laptop_access = "ask";
};

// The body of a `request`; every member that is missing or of another JSON type takes its default.
struct AgentRequest {
    std::string request_id;
    std::string tool;
    nlohmann::json arguments;  // as received; only an object supplies arguments
    std::string summary = "Using your laptop";
    AgentInfo agent;
    std::string conversation_id;
};

AgentRequest parse_agent_request(const nlohmann::json& message);

// "laptop.shell.exec" is shell, "laptop.files.write" write, every other name read.
GrantKind grant_kind_for_tool(std::string_view tool);

// The granted folders in their real form, keeping those that resolve to an existing directory.
std::vector<std::string> working_folders(const std::vector<std::string>& folders);

// Among the folders that contain `path` (whole components; a folder contains itself), the one with
// the most components; the later one on a tie.
std::optional<std::string> deepest_granted_folder(const std::vector<std::string>& folders,
                                                  std::string_view path);

// The one folder a grant for this request must name: a working folder, "*" for all of them, or
// none. A path counts by the folder it is in, whether or not it exists yet. Touches the disk
// (real paths), so it runs off the runtime's threads.
std::optional<std::string> find_grant_folder(std::string_view tool, const nlohmann::json& arguments,
                                             const std::vector<std::string>& working);

// The folders the tool may use: the working folders equal to the grant folder, or all of them when
// the grant folder is "*" or none.
std::vector<std::string> scope_folders(const std::vector<std::string>& working,
                                       const std::optional<std::string>& grant_folder);

// The first character replaced by its lower-case mapping (possibly several characters).
std::string lowercase_first(std::string_view text);

// The summary in the past tense, for the activity list.
std::string past_tense_summary(std::string_view summary);

// Records one activity entry, newest first, keeping at most 20.
void push_activity(Core& core, std::string agent_name, std::string avatar_seed,
                   std::string_view summary, std::string outcome);

// The notice shown while the request's tool runs.
NoticeDetails notice_for(const AgentRequest& request);

// Device messages about a request, compact with keys in byte order.
std::string asking_message(std::string_view request_id);
std::string running_message(std::string_view request_id);
std::string set_agent_access_message(std::string_view agent_id);
std::string result_success_message(std::string_view request_id, std::string_view decision,
                                   std::string_view text, const nlohmann::json& data);
std::string result_failure_message(std::string_view request_id, std::string_view decision,
                                   std::string_view error);
std::string result_denied_message(std::string_view request_id);
std::string result_never_message(std::string_view request_id, std::string_view agent_name);
// A request task that failed before a decision was reached.
std::string result_error_message(std::string_view request_id, std::string_view error);

}  // namespace brisko
