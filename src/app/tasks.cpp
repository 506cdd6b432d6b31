/*
 * Wires the device session's request, cancel and ChatGPT handlers and spawns the run's background
 * tasks on Core's runtime, each under its own name. The task that ends meetings left open is
 * spawned only when set-up handed some over.
 */
#include "app/tasks.h"

#include "bridge/bridge.h"
#include "chatgpt/chatgpt.h"
#include "core/runtime.h"
#include "meetings/tasks.h"
#include "requests/request_task.h"

namespace brisko {

IncomingHandlers incoming_handlers() {
    return IncomingHandlers{
        .request = handle_request,
        .cancel = cancel_request,
        .chatgpt = deliver_chatgpt_answer,
    };
}

// Started once at set-up and never awaited or stopped.
void start_tasks(const std::shared_ptr<Core>& core, const std::shared_ptr<Meetings>& meetings) {
    core->runtime->spawn(bridge_loop(core, incoming_handlers()), "bridge_loop");
    core->runtime->spawn(load_meeting_settings(meetings), "load_meeting_settings");
    core->runtime->spawn(watch_calls(meetings), "watch_calls");
    if (!meetings->data.lock()->left_open.empty()) {
        core->runtime->spawn(end_meetings_left_open(meetings), "end_meetings_left_open");
    }
}

}  // namespace brisko
