// The device bridge: the connection loop that keeps this laptop attached to the service, device
// registration, and one device session at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/protocol.h"
#include "core/types.h"

namespace brisko {

struct Core;
namespace net {
struct HttpRequest;
}

// The task body spawned once at set-up; never returns.
boost::asio::awaitable<void> bridge_loop(std::shared_ptr<Core> core);

// Waits for the back-off delay or a sign-in (wake_bridge), then doubles the delay (capped).
boost::asio::awaitable<void> reconnect_wait(Core& core, Backoff& delay);

// The device id to connect with: the stored one when it was registered for the person that
// /v1/me names, else a new registration (stored in prefs.json). The error is a text for the log.
boost::asio::awaitable<std::expected<Uuid, std::string>> register_device(std::shared_ptr<Core> core,
                                                                         std::string access_token);

// Runs one device session to its end, on a strand of its own.
boost::asio::awaitable<BridgeOutcome> bridge_session(std::shared_ptr<Core> core, Uuid device_id,
                                                     std::string access_token);

void bearer_header(net::HttpRequest& request, std::string_view access_token);

// Coroutines of device sessions still alive (the session, its reader and its reset watcher);
// zero whenever no session runs. For tests.
std::size_t live_session_tasks();

}  // namespace brisko
