#include "commands/dispatcher.h"

#include "auth/session.h"
#include "core/core.h"
#include "core/runtime.h"

namespace brisko {

namespace {

boost::asio::awaitable<void> tray_sign_in_task(std::shared_ptr<Core> core) {
    // The outcome reaches the person through sign_in_error in the state; unlike the page's
    // command, success opens nothing.
    (void)co_await run_oidc_sign_in(core);
}

}  // namespace

void on_tray_menu_event(CommandState& state, std::string_view id) {
    auto core = state.core();
    if (!core || core->shell == nullptr) return;
    ShellPort& shell = *core->shell;
    if (id == "open" || id == "help") {
        if (has_session(*core)) {
            shell.show_agent_home(id == "help" ? std::optional<std::string>("/help")
                                               : std::nullopt);
        } else {
            shell.show_settings();
        }
    } else if (id == "meetings") {
        shell.show_agent_home("/meetings");
    } else if (id == "settings") {
        shell.show_settings();
    } else if (id == "stop-notes") {
        // The notes item as it showed: a stop never starts notes, a start never stops them.
        if (auto m = state.meetings()) m->stop_taking_notes();
    } else if (id == "take-notes") {
        if (auto m = state.meetings()) m->start_taking_notes(std::nullopt);
    } else if (id == "autostart") {
        set_autostart_now(*core, !core->autostart.get());
    } else if (id == "sign") {
        if (core->runtime == nullptr) return;
        if (has_session(*core)) {
            core->runtime->spawn(perform_sign_out(core, Status::signed_out, true), "sign-out");
        } else {
            shell.show_settings();
            core->runtime->spawn(tray_sign_in_task(core), "sign-in");
        }
    } else if (id == "quit") {
        shell.exit(0);
    }
}

}  // namespace brisko
