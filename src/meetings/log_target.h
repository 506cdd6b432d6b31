// Where the meetings' log lines go.
#pragma once

namespace brisko {

inline constexpr const char* kMeetingsLog = "brisko_desktop_lib::meetings";

}  // namespace brisko
