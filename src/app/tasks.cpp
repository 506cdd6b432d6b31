#include "app/setup.h"
#include "bridge/bridge.h"
#include "chatgpt/chatgpt.h"
#include "core/runtime.h"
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
void start_tasks(const std::shared_ptr<Core>& core) {
    core->runtime->spawn(bridge_loop(core, incoming_handlers()), "bridge_loop");
}

}  // namespace brisko
