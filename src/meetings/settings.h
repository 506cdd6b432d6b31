// Reading the service's meeting settings answer.
#pragma once

#include <nlohmann/json.hpp>

#include "meetings/meetings.h"

namespace brisko {

// Never fails: each member that is missing or of another type takes its default, and the consent
// is taken whole or not at all.
MeetingSettings read_meeting_settings(const nlohmann::json& answer);

}  // namespace brisko
