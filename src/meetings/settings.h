// Reading the service's meeting settings answer.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "meetings/meetings.h"

namespace brisko {

// Never fails: each member that is missing or of another type takes its default, and the consent
// is taken whole or not at all.
MeetingSettings read_meeting_settings(const nlohmann::json& answer);

// The settings answer's text as a JSON value for read_meeting_settings: a member whose key came
// twice (in the answer or in one of its objects) is left out, so it alone falls back; text that
// is not JSON, or past the limits of any JSON read (nested too deeply), gives null, which reads
// as the defaults.
nlohmann::json read_settings_answer(std::string_view body);

}  // namespace brisko
