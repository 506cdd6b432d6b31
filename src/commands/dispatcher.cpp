#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "bridge/bridge.h"
#include "commands/tasks.h"
#include "config/prefs.h"
#include "config/prefs_update.h"
#include "core/app_state.h"
#include "core/core.h"
#include "core/log.h"
#include "core/windows.h"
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

std::expected<std::shared_ptr<Core>, std::string> core_of(const CommandState& state,
                                                          const Invocation& inv) {
    return core_state_from_invoke(state, inv.command);
}

std::expected<std::shared_ptr<MeetingCommands>, std::string> meetings_of(const CommandState& state,
                                                                         const Invocation& inv) {
    return meetings_state_from_invoke(state, inv.command);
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
                                {"text", notice.text},
                                {"own", notice.own}};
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

void app_state_reply(Responder& reply, Core& core) { reply(app_state_json(build_app_state(core))); }

// What follows a change asked for on the settings page once it is written: the page's error line,
// the service when folders or the shell setting changed, the state, and last the page's answer.
// The windows' thread has long returned by then; the change itself was in force at once. It waits
// inside the core, so it holds the core weakly: a core that is gone has no page left to answer.
AfterPrefsSaved answer_when_saved(const std::shared_ptr<Core>& core, Responder& reply, bool push) {
    auto answer = std::make_shared<Responder>(std::move(reply));
    return [weak = std::weak_ptr<Core>(core), answer, push](const PrefsSaved& saved) {
        const std::shared_ptr<Core> core = weak.lock();
        if (!core) return;
        note_prefs_saved(*core, saved);
        if (push) push_folders(*core);
        emit_state(*core);
        app_state_reply(*answer, *core);
    };
}

// Removes every entry written exactly as `path`; paths are not normalised, so another spelling of
// the same folder stays. The file is written even when nothing went.
void remove_folder(const std::shared_ptr<Core>& core, const std::string& path, Responder& reply) {
    (void)update_prefs(
        *core,
        [&](Prefs& prefs) {
            std::erase(prefs.folders, path);
            return true;
        },
        answer_when_saved(core, reply, true));
}

// Stored grants are written only when one went; task grants live in memory alone. The service is
// not told: its folder list is unchanged.
void revoke_grant(const std::shared_ptr<Core>& core, const std::string& id, Responder& reply) {
    {
        auto grants = core->task_grants.lock();
        std::erase_if(*grants, [&](const TaskGrant& g) {
            return grant_id("task", g.agent_id, g.task, g.folder, g.kind) == id;
        });
    }
    (void)update_prefs(
        *core,
        [&](Prefs& prefs) {
            return std::erase_if(prefs.grants, [&](const Grant& g) {
                       return grant_id("always", g.agent_id, "", g.folder, g.kind) == id;
                   }) > 0;
        },
        answer_when_saved(core, reply, false));
}

// Written, sent to the service and published even when the value did not change. The change
// holds for this run even when the file kept the old value; the page says so.
void set_allow_shell(const std::shared_ptr<Core>& core, bool on, Responder& reply) {
    (void)update_prefs(
        *core,
        [&](Prefs& prefs) {
            prefs.allow_shell = on;
            return true;
        },
        answer_when_saved(core, reply, true));
}

void app_state_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv));
    if (!taken) return;
    auto& [core] = *taken;
    app_state_reply(reply, *core);
}

void cancel_sign_in_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv));
    if (!taken) return;
    auto& [core] = *taken;
    // Wakes only the waits that exist now; nothing is kept for a later sign-in.
    core->sign_in_cancel.notify_waiters();
    reply("null");
}

void remove_folder_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv), text_arg(inv, "path"));
    if (!taken) return;
    auto& [core, path] = *taken;
    remove_folder(core, path, reply);
}

void revoke_grant_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv), text_arg(inv, "id"));
    if (!taken) return;
    auto& [core, id] = *taken;
    revoke_grant(core, id, reply);
}

void set_allow_shell_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv), flag_arg(inv, "on"));
    if (!taken) return;
    auto& [core, on] = *taken;
    set_allow_shell(core, on, reply);
}

void set_autostart_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv), flag_arg(inv, "on"));
    if (!taken) return;
    auto& [core, on] = *taken;
    set_autostart_now(*core, on);
    app_state_reply(reply, *core);
}

void open_settings_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv));
    if (!taken) return;
    auto& [core] = *taken;
    if (core->shell) core->shell->show_settings();
    reply("null");
}

// Opens the waiting sign-in's page in the browser again, after the browser couldn't be opened for
// it. The error never carries the address: it holds the sign-in's state.
void open_sign_in_link_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv));
    if (!taken) return;
    auto& [core] = *taken;
    const std::optional<std::string> link = core->sign_in_link.get();
    if (!link) {
        reply(std::unexpected(std::string("no sign-in is waiting for the browser")));
        return;
    }
    auto opened = core->shell ? core->shell->open_url(*link)
                              : std::unexpected(std::string("no desktop shell"));
    if (!opened) {
        std::string why = opened.error();
        for (auto at = why.find(*link); at != std::string::npos; at = why.find(*link, at)) {
            why.replace(at, link->size(), "…");
        }
        log::warn("brisko_desktop_lib::core", "couldn't open the browser", {{"error", why}});
        reply(std::unexpected("couldn't open the browser: " + why));
        return;
    }
    {
        // Unless a new sign-in began meanwhile.
        auto kept = core->sign_in_link.lock();
        if (*kept == link) kept->reset();
    }
    emit_state(*core);
    app_state_reply(reply, *core);
}

void open_agent_home_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv), optional_text_arg(inv, "path"));
    if (!taken) return;
    auto& [core, path] = *taken;
    if (core->shell) core->shell->show_agent_home(path);
    reply("null");
}

void prompt_details_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv), text_arg(inv, "id"));
    if (!taken) return;
    auto& [core, id] = *taken;
    // A copy of the pending prompt's details, or null when no prompt has that id.
    reply(prompt_details_json(*core, id));
}

void prompt_answer_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv), text_arg(inv, "id"), text_arg(inv, "answer"));
    if (!taken) return;
    auto& [core, id, word] = *taken;
    // Only the four exact words answer; any other leaves the prompt pending.
    auto answer = parse_prompt_answer(word);
    if (!answer) {
        reply(std::unexpected(answer.error()));
        return;
    }
    resolve_prompt(*core, id, *answer);
    reply("null");
}

void notice_details_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv));
    if (!taken) return;
    auto& [core] = *taken;
    // Only the agent notice; the app's own meeting notices are never held.
    auto notice = core->current_notice.get();
    reply(notice ? notice_details_json(*notice) : std::string("null"));
}

void meeting_state_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, meetings_of(state, inv));
    if (!taken) return;
    auto& [m] = *taken;
    reply_meeting_state(reply, m->snapshot_json());
}

void meeting_start_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, meetings_of(state, inv));
    if (!taken) return;
    auto& [m] = *taken;
    // The session registers itself from its own task; the reply may show the state before.
    m->start_taking_notes(std::nullopt);
    reply_meeting_state(reply, m->snapshot_json());
}

void meeting_stop_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, meetings_of(state, inv));
    if (!taken) return;
    auto& [m] = *taken;
    m->stop_taking_notes();
    reply("null");
}

void meeting_open_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv), optional_text_arg(inv, "id"));
    if (!taken) return;
    auto& [core, id] = *taken;
    // The id goes into the route as it is, unescaped; none or empty opens the list.
    const std::string route = (id && !id->empty()) ? "/meetings/" + *id : std::string("/meetings");
    if (core->shell) core->shell->show_agent_home(route);
    reply("null");
}

void meeting_dismiss_note_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, meetings_of(state, inv));
    if (!taken) return;
    auto& [m] = *taken;
    // Forgets the interrupted call's note and tells the pages.
    m->clear_interrupted_note();
    m->emit_meeting_changed();
    reply_meeting_state(reply, m->snapshot_json());
}

void meeting_offer_answer_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, meetings_of(state, inv), flag_arg(inv, "accept"));
    if (!taken) return;
    auto& [m, accept] = *taken;
    // A declined offer's app is not offered again while it keeps the microphone. The offer window
    // goes whether or not an offer was still pending.
    auto offer = m->take_offer(!accept);
    if (auto core = state.core(); core && core->shell) core->shell->destroy_window(kOfferWindow);
    if (accept && offer) {
        m->start_taking_notes(std::move(offer));
    } else {
        m->emit_meeting_changed();
    }
    reply("null");
}

void meeting_explainer_answer_command(CommandState& state, const Invocation& inv,
                                      Responder& reply) {
    auto taken = take(reply, meetings_of(state, inv), flag_arg(inv, "go"));
    if (!taken) return;
    auto& [m, go] = *taken;
    m->on_explainer_answer(go);
    reply("null");
}

}  // namespace

// ---- the command table ----

namespace {

using enum CommandCallers;

// Adding a page command is adding its row here. A row's handler gives its road: the handlers of
// tasks.h run as tasks, the ones above inline. The Agent Home page calls only its desktop commands
// and open_settings; the local pages call the rest, and open_settings too.
constexpr PageCommand kPageCommands[] = {
    {"app_state", local_pages, app_state_command},
    {"sign_in", local_pages, sign_in_command},
    {"cancel_sign_in", local_pages, cancel_sign_in_command},
    {"open_sign_in_link", local_pages, open_sign_in_link_command},
    {"sign_out", local_pages, sign_out_command},
    {"add_folder", local_pages, add_folder_command},
    {"remove_folder", local_pages, remove_folder_command},
    {"revoke_grant", local_pages, revoke_grant_command},
    {"set_allow_shell", local_pages, set_allow_shell_command},
    {"set_autostart", local_pages, set_autostart_command},
    {"open_agent_home", local_pages, open_agent_home_command},
    {"prompt_details", local_pages, prompt_details_command},
    {"prompt_answer", local_pages, prompt_answer_command},
    {"notice_details", local_pages, notice_details_command},
    // The Agent Home page's four, in the order its capability lists them.
    {"desktop_access_token", agent_home, desktop_access_token_command},
    {"desktop_sign_out", agent_home, desktop_sign_out_command},
    {"open_settings", both, open_settings_command},
    {"desktop_chatgpt_sign_in", agent_home, desktop_chatgpt_sign_in_command},
    {"meeting_state", local_pages, meeting_state_command},
    {"meeting_start", local_pages, meeting_start_command},
    {"meeting_stop", local_pages, meeting_stop_command},
    {"meeting_open", local_pages, meeting_open_command},
    {"meeting_dismiss_note", local_pages, meeting_dismiss_note_command},
    {"meeting_offer_answer", local_pages, meeting_offer_answer_command},
    {"meeting_explainer_answer", local_pages, meeting_explainer_answer_command},
    {"meeting_set_language", local_pages, meeting_set_language_command},
    {"meeting_set_auto_offer", local_pages, meeting_set_auto_offer_command},
};

}  // namespace

std::span<const PageCommand> page_commands() { return kPageCommands; }

const PageCommand* find_page_command(std::string_view name) {
    for (const PageCommand& command : kPageCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

std::vector<CommandAccess> page_command_access() {
    std::vector<CommandAccess> out;
    for (const PageCommand& command : kPageCommands) out.push_back({command.name, command.callers});
    return out;
}

bool invoke_handler(CommandState& state, Invocation& invocation) {
    // Names are matched byte for byte; any other spelling is the bridge's not-found error.
    const PageCommand* command = find_page_command(invocation.command);
    if (command == nullptr) return false;
    Responder reply(std::move(invocation.respond));
    if (!invocation.args.is_object()) {
        reply(std::unexpected(
            fmt::format("invalid args for command `{}`: expected an object", invocation.command)));
        return true;
    }
    if (const auto* task = std::get_if<TaskHandler>(&command->handler)) {
        spawn_task_command(state, std::move(invocation), std::move(reply), *task);
        return true;
    }
    try {
        std::get<InlineHandler>(command->handler)(state, invocation, reply);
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
