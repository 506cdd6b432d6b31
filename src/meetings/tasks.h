// The meeting notes' coroutine roads: the settings update and loader, and the call watcher.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "meetings/meetings.h"

namespace brisko {

// Sends the patch as the person's settings and keeps what the service answers; nothing changes
// until it has answered.
boost::asio::awaitable<std::expected<MeetingState, std::string>> update_meeting_settings(
    std::shared_ptr<Meetings> m, nlohmann::json patch);

// Reads the settings at once, then every 600 s while signed in; checks every 5 s while signed
// out. Never returns.
boost::asio::awaitable<void> load_meeting_settings(std::shared_ptr<Meetings> m);

// Every 2 s while signed in: which call apps hold the microphone; offers notes, withdraws an
// offer whose app has gone, stops notes whose app let go a minute ago. Never returns.
boost::asio::awaitable<void> watch_calls(std::shared_ptr<Meetings> m);

// Ends at the service the meetings a killed run left open (`left_open`), under the sign-in kept
// from that run; retries while the service can't be reached. Returns once none is left.
boost::asio::awaitable<void> end_meetings_left_open(std::shared_ptr<Meetings> m);

}  // namespace brisko
