// Agent requests that arrive on the device session. The session starts one task per request and
// passes cancellations on; how a request is judged and served lives behind these two functions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/core.h"

namespace brisko {

// The request task. `tx` is the outgoing queue of the session that received the request: its
// messages never reach a later session.
boost::asio::awaitable<void> handle_request(std::shared_ptr<Core> core, BridgeSender tx,
                                            nlohmann::json request);

// The service withdrew a request.
void cancel_request(Core& core, const std::string& request_id);

}  // namespace brisko
