#include "commands/tasks.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "auth/session.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "chatgpt/chatgpt.h"
#include "config/prefs.h"
#include "config/prefs_update.h"
#include "core/app_state.h"
#include "core/core.h"
#include "core/log.h"
#include "core/oneshot.h"
#include "core/runtime.h"

namespace brisko {

using json = nlohmann::json;
using boost::asio::awaitable;

awaitable<void> sign_in_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv));
    if (!taken) co_return;
    auto& [core] = *taken;
    auto signed_in = co_await run_oidc_sign_in(core);
    if (!signed_in) {
        // run_oidc_sign_in has already set the status back and kept the text for the pages.
        reply(std::unexpected(auth_error_text(signed_in.error())));
        co_return;
    }
    if (core->shell) core->shell->show_agent_home(std::nullopt);
    reply(app_state_json(build_app_state(*core)));
}

awaitable<void> sign_out_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv));
    if (!taken) co_return;
    auto& [core] = *taken;
    co_await perform_sign_out(core, Status::signed_out, true);
    reply(app_state_json(build_app_state(*core)));
}

// The sign-out destroys `main`, the calling window; the reply goes out all the same.
awaitable<void> desktop_sign_out_command(CommandState& state, const Invocation& inv,
                                         Responder& reply) {
    auto taken = take(reply, core_of(state, inv));
    if (!taken) co_return;
    auto& [core] = *taken;
    co_await perform_sign_out(core, Status::signed_out, true);
    if (core->shell) core->shell->show_settings();
    reply("null");
}

awaitable<void> desktop_access_token_command(CommandState& state, const Invocation& inv,
                                             Responder& reply) {
    auto taken = take(reply, core_of(state, inv));
    if (!taken) co_return;
    auto& [core] = *taken;
    auto token = co_await current_access_token(core);
    if (!token) {
        reply(std::unexpected(auth_error_text(token.error())));
        co_return;
    }
    reply(json(*token).dump());
}

awaitable<void> desktop_chatgpt_sign_in_command(CommandState& state, const Invocation& inv,
                                                Responder& reply) {
    auto taken = take(reply, core_of(state, inv));
    if (!taken) co_return;
    auto& [core] = *taken;
    json answer = co_await chatgpt_sign_in(core);
    reply(answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace {

// Adds the folder unless it is listed already; written either way. Outside the coroutine (g++ 12
// rule, README).
OneShotReceiver<PrefsSaved> add_folder(Core& core, const std::string& folder) {
    return update_prefs(core, [&](Prefs& prefs) {
        if (std::find(prefs.folders.begin(), prefs.folders.end(), folder) == prefs.folders.end()) {
            prefs.folders.push_back(folder);
        }
        return true;
    });
}

}  // namespace

awaitable<void> add_folder_command(CommandState& state, const Invocation& inv, Responder& reply) {
    auto taken = take(reply, core_of(state, inv));
    if (!taken) co_return;
    auto& [core] = *taken;
    if (core->shell == nullptr) {
        reply(std::unexpected(std::string("channel closed")));
        co_return;
    }
    auto [tx, rx] = make_oneshot<FolderChoice>(co_await boost::asio::this_coro::executor);
    // The picker answers on the main thread. Only its callback holds the sender, so a dialog that
    // goes away without answering closes the channel.
    core->shell->pick_folder(
        FolderPickerRequest{std::string(kFolderPickerTitle), folder_picker_start()},
        [sender = std::make_shared<OneShotSender<FolderChoice>>(std::move(tx))](
            FolderChoice choice) { sender->send(std::move(choice)); });
    auto answer = co_await rx.receive();
    if (!answer) {
        reply(std::unexpected(std::string("channel closed")));
        co_return;
    }
    if (!*answer) {
        reply(std::unexpected(answer->error()));
        co_return;
    }
    if (!answer->value()) {
        // Cancelled: nothing saved, sent or published.
        reply(app_state_json(build_app_state(*core)));
        co_return;
    }
    auto folder = check_chosen_folder(*answer->value());
    if (!folder) {
        reply(std::unexpected(folder.error()));
        co_return;
    }
    auto written = add_folder(*core, *folder);
    const auto saved = co_await written.receive();
    note_prefs_saved(*core, saved.value_or(PrefsSaved{}));
    push_folders(*core);
    emit_state(*core);
    reply(app_state_json(build_app_state(*core)));
}

awaitable<void> meeting_set_language_command(CommandState& state, const Invocation& inv,
                                             Responder& reply) {
    auto taken = take(reply, meetings_of(state, inv), optional_text_arg(inv, "language"));
    if (!taken) co_return;
    auto& [m, language] = *taken;
    // A blank code means automatic detection; any other text goes as it came, blanks and all.
    if (language && text::trim(*language).empty()) language.reset();
    json patch = json::object();
    patch["language"] = optional_string_value(language);
    auto answer = co_await m->update_settings(std::move(patch));
    reply(std::move(answer));
}

awaitable<void> meeting_set_auto_offer_command(CommandState& state, const Invocation& inv,
                                               Responder& reply) {
    auto taken = take(reply, meetings_of(state, inv), flag_arg(inv, "on"));
    if (!taken) co_return;
    auto& [m, on] = *taken;
    json patch = json::object();
    patch["auto_offer"] = on;
    auto answer = co_await m->update_settings(std::move(patch));
    reply(std::move(answer));
}

namespace {

// The task of one command: holds the registered state, the invocation and the responder for its
// whole life and runs the handler. The reply is given exactly once; an exception becomes its text.
awaitable<void> run_task(TaskHandler handler, std::shared_ptr<Core> managed_core,
                         std::shared_ptr<MeetingCommands> managed_meetings, Invocation inv,
                         Responder reply) {
    CommandState state(nullptr);
    state.manage_core(std::move(managed_core));
    state.manage_meetings(std::move(managed_meetings));
    try {
        co_await handler(state, inv, reply);
    } catch (const std::exception& e) {
        reply(std::unexpected(std::string(e.what())));
    }
}

}  // namespace

void spawn_task_command(CommandState& state, Invocation invocation, Responder reply,
                        TaskHandler handler) {
    Runtime* runtime = state.runtime();
    if (runtime == nullptr) {
        if (auto core = state.core()) runtime = core->runtime;
    }
    if (runtime == nullptr) {
        // Before set-up there is no runtime and no core: the page hears the state error.
        std::string missing = "the app is still starting; try again";
        if (auto m = meetings_state_from_invoke(state, invocation.command);
            !m && invocation.command.starts_with("meeting_")) {
            missing = m.error();
        } else if (auto core = core_state_from_invoke(state, invocation.command); !core) {
            missing = core.error();
        }
        reply(std::unexpected(std::move(missing)));
        return;
    }
    // The name is fixed before the invocation moves into the task.
    std::string name = invocation.command;
    // The task holds the registered state for its whole life, whatever happens to the handler.
    runtime->spawn(
        run_task(handler, state.core(), state.meetings(), std::move(invocation), std::move(reply)),
        std::move(name));
}

}  // namespace brisko
