#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "bridge/bridge.h"
#include "commands/tasks.h"
#include "config/prefs.h"
#include "core/app_state.h"
#include "core/core.h"
#include "core/log.h"
#include "requests/approvals.h"
#include "requests/state.h"

namespace brisko {

using json = nlohmann::json;

// ---- state ----

void CommandState::manage_core(std::shared_ptr<Core> core) {
    std::lock_guard g(mutex_);
    core_ = std::move(core);
}
void CommandState::manage_meetings(std::shared_ptr<MeetingCommands> meetings) {
    std::lock_guard g(mutex_);
    meetings_ = std::move(meetings);
}
std::shared_ptr<Core> CommandState::core() const {
    std::lock_guard g(mutex_);
    return core_;
}
std::shared_ptr<MeetingCommands> CommandState::meetings() const {
    std::lock_guard g(mutex_);
    return meetings_;
}

namespace {
std::string state_error(std::string_view command, std::string_view key) {
    return fmt::format("state not managed for field `{}` on command `{}`", key, command);
}
std::string missing_error(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}
std::string type_error(std::string_view command, std::string_view key, std::string_view expected) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}
}  // namespace

std::expected<std::shared_ptr<Core>, std::string> core_state_from_invoke(const CommandState& state,
                                                                         std::string_view command) {
    if (auto core = state.core()) return core;
    return std::unexpected(state_error(command, "core"));
}

std::expected<std::shared_ptr<MeetingCommands>, std::string> meetings_state_from_invoke(
    const CommandState& state, std::string_view command) {
    if (auto m = state.meetings()) return m;
    return std::unexpected(state_error(command, "m"));
}

// ---- replies ----

Responder::Responder(std::function<void(CommandReply)> respond) : respond_(std::move(respond)) {}

Responder::~Responder() {
    if (respond_) {
        log::warn(kCommandsLogTarget, "a command ended without an answer");
        auto respond = std::move(respond_);
        respond(std::unexpected(std::string("the command ended without an answer")));
    }
}

void Responder::operator()(CommandReply reply) {
    if (!respond_) return;
    auto respond = std::move(respond_);
    respond_ = nullptr;
    respond(std::move(reply));
}

void reply_app_state(Responder& reply, const std::expected<AppState, std::string>& state) {
    if (!state) {
        reply(std::unexpected(state.error()));
        return;
    }
    reply(app_state_json(*state));
}

void reply_meeting_state(Responder& reply,
                         const std::expected<std::string, std::string>& state_json) {
    reply(state_json);
}

json optional_string_value(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json(*text);
}

std::string notice_details_json(const NoticeDetails& notice) {
    nlohmann::ordered_json j = {{"agent_name", notice.agent_name},
                                {"avatar_seed", notice.avatar_seed},
                                {"text", notice.text}};
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- arguments ----

std::expected<std::string, std::string> text_arg(const Invocation& inv, std::string_view key) {
    auto it = inv.args.find(key);
    if (it == inv.args.end()) return std::unexpected(missing_error(inv.command, key));
    if (!it->is_string()) return std::unexpected(type_error(inv.command, key, "a string"));
    return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text_arg(const Invocation& inv,
                                                                         std::string_view key) {
    auto it = inv.args.find(key);
    if (it == inv.args.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) {
        return std::unexpected(type_error(inv.command, key, "a string or null"));
    }
    return std::optional<std::string>(it->get<std::string>());
}

std::expected<bool, std::string> flag_arg(const Invocation& inv, std::string_view key) {
    auto it = inv.args.find(key);
    if (it == inv.args.end()) return std::unexpected(missing_error(inv.command, key));
    if (!it->is_boolean()) return std::unexpected(type_error(inv.command, key, "a boolean"));
    return it->get<bool>();
}

// ---- start at login ----

void set_autostart_now(Core& core, bool on) {
    if (core.shell == nullptr) return;
    if (auto changed = core.shell->set_autostart(on); !changed) {
        log::warn(kCommandsLogTarget, "couldn't change start at login",
                  {{"error", changed.error()}});
    }
    // The system's own answer wins; only when it can't be asked does the request stand.
    auto now = core.shell->autostart_enabled();
    core.autostart.set(now ? *now : on);
    emit_state(core);
}

// ---- the inline commands ----

namespace {

// Takes the arguments in the order of the command table; the first failure answers the page and
// the command has no effect.
#define TAKE(var, expr)                      \
    auto var = (expr);                       \
    if (!var) {                              \
        reply(std::unexpected(var.error())); \
        return;                              \
    }

void app_state_reply(Responder& reply, Core& core) { reply(app_state_json(build_app_state(core))); }

// A. Removes every entry written exactly as `path`.
void remove_folder(Core& core, const std::string& path) {
    std::expected<void, std::string> saved;
    {
        auto prefs = core.prefs.lock();
        std::erase(prefs->folders, path);
        saved = save_prefs(*prefs, core.data_dir);
    }
    note_prefs_saved(core, saved);
    push_folders(core);
    emit_state(core);
}

// B. Stored grants are written only when one went; task grants live in memory alone.
void revoke_grant(Core& core, const std::string& id) {
    std::expected<void, std::string> saved;
    {
        auto prefs = core.prefs.lock();
        const auto removed = std::erase_if(prefs->grants, [&](const Grant& g) {
            return grant_id("always", g.agent_id, "", g.folder, g.kind) == id;
        });
        if (removed > 0) saved = save_prefs(*prefs, core.data_dir);
    }
    note_prefs_saved(core, saved);
    {
        auto grants = core.task_grants.lock();
        std::erase_if(*grants, [&](const TaskGrant& g) {
            return grant_id("task", g.agent_id, g.task, g.folder, g.kind) == id;
        });
    }
    emit_state(core);
}

// C.
void set_allow_shell(Core& core, bool on) {
    std::expected<void, std::string> saved;
    {
        auto prefs = core.prefs.lock();
        prefs->allow_shell = on;
        saved = save_prefs(*prefs, core.data_dir);
    }
    // The change holds for this run even when the file kept the old value; the page says so.
    note_prefs_saved(core, saved);
    push_folders(core);
    emit_state(core);
}

void run_inline(CommandState& state, const Invocation& inv, Responder& reply) {
    const std::string_view name = inv.command;
    auto core_of = [&] { return core_state_from_invoke(state, name); };
    auto meetings_of = [&] { return meetings_state_from_invoke(state, name); };

    if (name == "app_state") {
        TAKE(core, core_of());
        app_state_reply(reply, **core);
    } else if (name == "cancel_sign_in") {
        TAKE(core, core_of());
        // K. Wakes only the waits that exist now; nothing is kept for a later sign-in.
        (*core)->sign_in_cancel.notify_waiters();
        reply("null");
    } else if (name == "remove_folder") {
        TAKE(core, core_of());
        TAKE(path, text_arg(inv, "path"));
        remove_folder(**core, *path);
        app_state_reply(reply, **core);
    } else if (name == "revoke_grant") {
        TAKE(core, core_of());
        TAKE(id, text_arg(inv, "id"));
        revoke_grant(**core, *id);
        app_state_reply(reply, **core);
    } else if (name == "set_allow_shell") {
        TAKE(core, core_of());
        TAKE(on, flag_arg(inv, "on"));
        set_allow_shell(**core, *on);
        app_state_reply(reply, **core);
    } else if (name == "set_autostart") {
        TAKE(core, core_of());
        TAKE(on, flag_arg(inv, "on"));
        set_autostart_now(**core, *on);
        app_state_reply(reply, **core);
    } else if (name == "open_settings") {
        TAKE(core, core_of());
        if ((*core)->shell) (*core)->shell->show_settings();
        reply("null");
    } else if (name == "open_agent_home") {
        TAKE(core, core_of());
        TAKE(path, optional_text_arg(inv, "path"));
        if ((*core)->shell) (*core)->shell->show_agent_home(*path);
        reply("null");
    } else if (name == "prompt_details") {
        TAKE(core, core_of());
        TAKE(id, text_arg(inv, "id"));
        // D.
        reply(prompt_details_json(**core, *id));
    } else if (name == "prompt_answer") {
        TAKE(core, core_of());
        TAKE(id, text_arg(inv, "id"));
        TAKE(word, text_arg(inv, "answer"));
        // E. An unknown word leaves the prompt pending.
        TAKE(answer, parse_prompt_answer(*word));
        resolve_prompt(**core, *id, *answer);
        reply("null");
    } else if (name == "notice_details") {
        TAKE(core, core_of());
        // J. Only the agent notice; the app's own meeting notices are never held.
        auto notice = (*core)->current_notice.get();
        reply(notice ? notice_details_json(*notice) : std::string("null"));
    } else if (name == "meeting_state") {
        TAKE(m, meetings_of());
        reply_meeting_state(reply, (*m)->snapshot_json());
    } else if (name == "meeting_start") {
        TAKE(m, meetings_of());
        // I. The session registers itself from its own task; the reply may show the state before.
        (*m)->start_taking_notes(std::nullopt);
        reply_meeting_state(reply, (*m)->snapshot_json());
    } else if (name == "meeting_stop") {
        TAKE(m, meetings_of());
        (*m)->stop_taking_notes();
        reply("null");
    } else if (name == "meeting_open") {
        TAKE(core, core_of());
        TAKE(id, optional_text_arg(inv, "id"));
        // F. The id goes into the route as it is.
        const std::string route =
            (*id && !(*id)->empty()) ? "/meetings/" + **id : std::string("/meetings");
        if ((*core)->shell) (*core)->shell->show_agent_home(route);
        reply("null");
    } else if (name == "meeting_dismiss_note") {
        TAKE(m, meetings_of());
        // G.
        (*m)->clear_interrupted_note();
        (*m)->emit_meeting_changed();
        reply_meeting_state(reply, (*m)->snapshot_json());
    } else if (name == "meeting_offer_answer") {
        TAKE(m, meetings_of());
        TAKE(accept, flag_arg(inv, "accept"));
        // H. The offer window goes whether or not an offer was still pending.
        auto offer = (*m)->take_offer(!*accept);
        if (auto core = state.core(); core && core->shell)
            core->shell->destroy_window("meeting-offer");
        if (*accept && offer) {
            (*m)->start_taking_notes(std::move(offer));
        } else {
            (*m)->emit_meeting_changed();
        }
        reply("null");
    } else if (name == "meeting_explainer_answer") {
        TAKE(m, meetings_of());
        TAKE(go, flag_arg(inv, "go"));
        (*m)->on_explainer_answer(*go);
        reply("null");
    }
}

#undef TAKE

}  // namespace

bool invoke_handler(CommandState& state, Invocation& invocation) {
    // Names are matched byte for byte; any other spelling is the bridge's not-found error.
    if (std::find(kCommandNames.begin(), kCommandNames.end(), invocation.command) ==
        kCommandNames.end()) {
        return false;
    }
    Responder reply(std::move(invocation.respond));
    if (!invocation.args.is_object()) {
        reply(std::unexpected(
            fmt::format("invalid args for command `{}`: expected an object", invocation.command)));
        return true;
    }
    if (is_task_command(invocation.command)) {
        spawn_task_command(state, std::move(invocation), std::move(reply));
        return true;
    }
    try {
        run_inline(state, invocation, reply);
    } catch (const std::exception& e) {
        reply(std::unexpected(std::string(e.what())));
    }
    return true;
}

InvokeHandler make_invoke_handler(std::shared_ptr<CommandState> state) {
    return [state = std::move(state)](Invocation& invocation) {
        return invoke_handler(*state, invocation);
    };
}

}  // namespace brisko
