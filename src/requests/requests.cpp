#include "requests/requests.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <utility>

#include "base/fill.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/prefs.h"
#include "core/core.h"
#include "tools/tools.h"

namespace brisko {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A path argument counts only when it is a string that is not blank; the untrimmed text is used.
std::optional<std::string> path_argument(const json& arguments, const char* key) {
    const json* v = json_member(arguments, key);
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    if (text::trim(s).empty()) return std::nullopt;
    return s;
}

std::vector<fs::path> as_paths(const std::vector<std::string>& folders) {
    return {folders.begin(), folders.end()};
}

std::size_t component_count(std::string_view path) {
    std::size_t n = 0;
    bool in_name = false;
    for (char c : path) {
        if (c == '/') {
            in_name = false;
        } else if (!in_name) {
            in_name = true;
            ++n;
        }
    }
    return n;
}

// The folder a path is in decides its grant, whether or not the file (or the folders on the way
// to it) exists yet: an agent about to read or create a file in a granted folder asks inside it.
std::optional<std::string> folder_of(const std::vector<std::string>& folders,
                                     std::string_view path) {
    const auto place = tools::place_path(path);
    if (!place) return std::nullopt;
    return deepest_granted_folder(folders, place->path.native());
}

json result_base(std::string_view request_id) {
    json m = json::object();
    m["type"] = "result";
    m["request_id"] = json_str_value(request_id);
    return m;
}

}  // namespace

AgentRequest parse_agent_request(const json& message) {
    AgentRequest r;
    r.request_id = string_member(message, "request_id").value_or(r.request_id);
    r.tool = string_member(message, "tool").value_or(r.tool);
    if (const json* args = json_member(message, "arguments")) r.arguments = *args;
    r.summary = string_member(message, "summary").value_or(r.summary);
    r.conversation_id = string_member(message, "conversation_id").value_or(r.conversation_id);
    if (const json* agent = json_member(message, "agent"); agent && agent->is_object()) {
        r.agent.id = string_member(*agent, "id").value_or(r.agent.id);
        r.agent.name = string_member(*agent, "name").value_or(r.agent.name);
        r.agent.avatar_seed = string_member(*agent, "avatar_seed").value_or(r.agent.id);
        r.agent.laptop_access =
            string_member(*agent, "laptop_access").value_or(r.agent.laptop_access);
    }
    return r;
}

GrantKind grant_kind_for_tool(std::string_view tool) {
    if (tool == "laptop.shell.exec") return GrantKind::shell;
    if (tool == "laptop.files.write") return GrantKind::write;
    return GrantKind::read;
}

std::vector<std::string> working_folders(const std::vector<std::string>& folders) {
    std::vector<std::string> out;
    for (const auto& folder : folders) {
        auto real = real_path(folder);
        if (!real) continue;
        struct stat st{};
        if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        out.push_back(std::move(*real));
    }
    return out;
}

std::optional<std::string> deepest_granted_folder(const std::vector<std::string>& folders,
                                                  std::string_view path) {
    std::optional<std::string> best;
    std::size_t best_depth = 0;
    for (const auto& folder : folders) {
        if (!lies_inside(path, folder)) continue;
        const std::size_t depth = component_count(folder);
        if (!best || depth >= best_depth) {
            best = folder;
            best_depth = depth;
        }
    }
    return best;
}

std::optional<std::string> find_grant_folder(std::string_view tool, const json& arguments,
                                             const std::vector<std::string>& working) {
    if (tool == "laptop.files.list" || tool == "laptop.files.search") {
        if (auto path = path_argument(arguments, "path")) return folder_of(working, *path);
        if (!working.empty()) return std::string("*");
        return std::nullopt;
    }
    if (tool == "laptop.files.read") {
        return folder_of(working, path_argument(arguments, "path").value_or(""));
    }
    if (tool == "laptop.files.write") {
        const auto path = path_argument(arguments, "path").value_or("");
        if (auto target = tools::check_write_target(as_paths(working), path)) {
            if (!target->has_parent_path()) return std::nullopt;
            return deepest_granted_folder(working, target->parent_path().string());
        }
        // A file in folders still to be made is placed by the folder they would be made in;
        // any other refusal (a link, a folder, a place outside) names no grant.
        const auto place = tools::place_path(path);
        if (!place || place->missing < 2) return std::nullopt;
        return deepest_granted_folder(working, place->path.parent_path().native());
    }
    if (tool == "laptop.shell.exec") {
        if (auto cwd = path_argument(arguments, "cwd")) return folder_of(working, *cwd);
        if (!working.empty()) return working.front();
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> scope_folders(const std::vector<std::string>& working,
                                       const std::optional<std::string>& grant_folder) {
    if (!grant_folder || *grant_folder == "*") return working;
    std::vector<std::string> out;
    for (const auto& w : working)
        if (same_path(w, *grant_folder)) out.push_back(w);
    return out;
}

std::string lowercase_first(std::string_view text) {
    if (text.empty()) return {};
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    len = std::min(len, text.size());
    const std::string_view first = text.substr(0, len);
    // Text that is not valid UTF-8 keeps its first byte as it is.
    if (!valid_utf8(first)) return std::string(text);
    return text::to_lower(first) + std::string(text.substr(len));
}

std::string past_tense_summary(std::string_view summary) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kOpenings{{
        {"Reading ", "Read "},
        {"Listing ", "Listed "},
        {"Looking at ", "Looked at "},
        {"Looking in ", "Looked in "},
        {"Saving ", "Saved "},
        {"Searching for ", "Searched for "},
        {"Running ", "Ran "},
    }};
    for (const auto& [present, past] : kOpenings) {
        if (summary.starts_with(present)) {
            return std::string(past) + std::string(summary.substr(present.size()));
        }
    }
    return std::string(summary);
}

void push_activity(Core& core, std::string agent_name, std::string avatar_seed,
                   std::string_view summary, std::string outcome) {
    ActivityEntry entry{std::move(agent_name), std::move(avatar_seed), past_tense_summary(summary),
                        std::move(outcome), core.clock->now_ms() * 1'000'000};
    auto activity = core.activity.lock();
    activity->push_front(std::move(entry));
    while (activity->size() > 20) activity->pop_back();
}

NoticeDetails notice_for(const AgentRequest& request) {
    return NoticeDetails{request.agent.name, request.agent.avatar_seed,
                         fill("{} is {}", request.agent.name, lowercase_first(request.summary)),
                         false};
}

std::string asking_message(std::string_view request_id) {
    json m = json::object();
    m["type"] = "asking";
    m["request_id"] = json_str_value(request_id);
    return dump_compact(m);
}

std::string running_message(std::string_view request_id) {
    json m = json::object();
    m["type"] = "running";
    m["request_id"] = json_str_value(request_id);
    return dump_compact(m);
}

std::string set_agent_access_message(std::string_view agent_id) {
    json m = json::object();
    m["type"] = "set_agent_access";
    m["agent_id"] = json_str_value(agent_id);
    m["laptop_access"] = "always";
    return dump_compact(m);
}

std::string result_success_message(std::string_view request_id, std::string_view decision,
                                   std::string_view text, const json& data) {
    json m = result_base(request_id);
    m["ok"] = true;
    m["decision"] = json_str_value(decision);
    m["text"] = json_str_value(text);
    m["data"] = data;
    return dump_compact(m);
}

std::string result_failure_message(std::string_view request_id, std::string_view decision,
                                   std::string_view error) {
    json m = result_base(request_id);
    m["ok"] = false;
    m["decision"] = json_str_value(decision);
    m["error"] = json_str_value(error);
    return dump_compact(m);
}

std::string result_denied_message(std::string_view request_id) {
    json m = result_base(request_id);
    m["decision"] = "denied";
    m["denied"] = true;
    return dump_compact(m);
}

std::string result_never_message(std::string_view request_id, std::string_view agent_name) {
    return result_error_message(request_id,
                                fill("{}'s laptop access is set to Never.", agent_name));
}

std::string result_error_message(std::string_view request_id, std::string_view error) {
    json m = result_base(request_id);
    m["ok"] = false;
    m["error"] = json_str_value(error);
    return dump_compact(m);
}

}  // namespace brisko
