// The commands that wait on the person or the network, each started as a task of its own. The
// task takes its state and arguments itself and answers when it ends.
#pragma once

#include <string_view>

#include "commands/dispatcher.h"

namespace brisko {

// True for the eight task commands.
bool is_task_command(std::string_view name);
// Moves the invocation into a new task on the runtime and returns at once.
void spawn_task_command(CommandState& state, Invocation invocation, Responder reply);

}  // namespace brisko
