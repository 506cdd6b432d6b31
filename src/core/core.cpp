/*
 * Derives what the tray and the settings page show from the shared Core: the status line, the icon
 * state and the session checks. Each field is read under its own lock, and that lock is released
 * before publishing or computing more.
 */
#include "core/core.h"

#include "base/agent_text.h"
#include "core/app_state.h"
#include "core/notes_hooks.h"

namespace brisko {

std::string notice_line(const NoticeDetails& notice) {
    const std::string lead = notice.agent_name + " is ";
    // With no name, or text not opening with "{name} is ", the whole text is isolated as one
    // piece. For example, name "Bot" with text "Bot is typing" splits into "Bot" and "typing".
    if (notice.agent_name.empty() || !notice.text.starts_with(lead)) {
        return isolated_text(notice.text);
    }
    return isolated_text(notice.agent_name) + " is " +
           isolated_text(std::string_view(notice.text).substr(lead.size()));
}

Status current_status(Core& core) { return core.status.get(); }

void set_status(Core& core, Status status) {
    Status old;
    {
        auto s = core.status.lock();
        old = *s;
        *s = status;
    }
    // The lock is already released here, so emit_state runs with no Core lock held; an unchanged
    // status publishes nothing.
    if (old != status) emit_state(core);
}

std::string status_line_text(Core& core) {
    switch (current_status(core)) {
        case Status::signed_out:
            return "Not signed in";
        case Status::signing_in:
            return "Finish signing in in your browser";
        case Status::connecting:
            return "Connecting\u2026";
        case Status::offline:
            return "Offline \u00b7 reconnecting";
        case Status::revoked:
            return "This laptop was disconnected from Brisko";
        case Status::connected:
            break;
    }
    if (core.busy.load(std::memory_order_acquire) > 0) {
        auto notice = core.current_notice.lock();
        if (notice->has_value()) return notice_line(**notice);
        return "An agent is using this laptop";
    }
    std::optional<std::string> device;
    {
        auto id = core.identity.lock();
        if (id->has_value()) device = (*id)->device_name;
    }
    // Without an identity the laptop's own name stands in; computed outside the lock.
    return "Connected \u00b7 " + (device ? *device : computer_name());
}

// Icon states: 3 while a notes session runs (ahead of any status), 1 when connected and busy, 0
// when connected and idle, and 2 for every other status.
int tray_icon_state(Core& core) {
    if (notes_session_active(core)) return 3;
    if (current_status(core) == Status::connected) {
        return core.busy.load(std::memory_order_acquire) > 0 ? 1 : 0;
    }
    return 2;
}

bool has_session(Core& core) { return core.refresh_token.lock()->has_value(); }

bool notes_session_active(Core& core) { return core.notes && core.notes->active(); }

}  // namespace brisko
