// The long-lived tasks of a run, started once set-up is done.
#pragma once

#include <memory>

namespace brisko {

struct Core;
struct IncomingHandlers;
class Meetings;

// What the device session does with agent requests and ChatGPT answers.
IncomingHandlers incoming_handlers();

// Starts the long-lived tasks on the runtime: the device connection loop, the meeting settings
// loader and the call watcher.
void start_tasks(const std::shared_ptr<Core>& core, const std::shared_ptr<Meetings>& meetings);

}  // namespace brisko
