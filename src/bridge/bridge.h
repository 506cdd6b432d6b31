// The device bridge: the connection loop that keeps this laptop attached to the service, device
// registration, and one device session at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "bridge/protocol.h"
#include "core/types.h"

namespace brisko {

struct Core;
namespace net {
struct HttpRequest;
}

// What a session does with the service's messages meant for other parts of the app. The app's
// wiring fills it in, so the bridge knows nothing of what a request or an answer does.
struct IncomingHandlers {
    // The task of one agent request. `tx` is the receiving session's queue: its messages never
    // reach a later session.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>, BridgeSender, nlohmann::json)>
        request;
    // The service withdrew a request.
    std::function<void(Core&, const std::string& request_id)> cancel;
    // An answer to the ChatGPT connection's last question.
    std::function<void(Core&, nlohmann::json)> chatgpt;
};

// The task body spawned once at set-up; never returns.
boost::asio::awaitable<void> bridge_loop(std::shared_ptr<Core> core, IncomingHandlers handlers);

// Waits for the back-off delay or a sign-in (wake_bridge), then doubles the delay (capped).
boost::asio::awaitable<void> reconnect_wait(Core& core, Backoff& delay);

// The device id to connect with: the stored one when it was registered for the person that
// /v1/me names, else a new registration (stored in prefs.json). The error is a text for the log.
boost::asio::awaitable<std::expected<Uuid, std::string>> register_device(std::shared_ptr<Core> core,
                                                                         std::string access_token);

// Runs one device session to its end, on a strand of its own.
// Without handlers, requests and answers are dropped.
boost::asio::awaitable<BridgeOutcome> bridge_session(std::shared_ptr<Core> core, Uuid device_id,
                                                     std::string access_token,
                                                     IncomingHandlers handlers = {});

// Tells a live device session about the current folders and shell setting.
void push_folders(Core& core);

void bearer_header(net::HttpRequest& request, std::string_view access_token);

// Coroutines of device sessions still alive (the session and its helpers: reader, writer,
// timers, reset watcher, token refresh); zero whenever no session runs. For tests.
std::size_t live_session_tasks();

}  // namespace brisko
