// The meetings controller as the page and tray commands see it.
#pragma once

#include <memory>

#include "commands/meeting_commands.h"

namespace brisko {

class Meetings;

std::shared_ptr<MeetingCommands> meeting_commands(std::shared_ptr<Meetings> meetings);

}  // namespace brisko
