// The request task: one per `request` from the service. The device session starts it and passes
// the service's cancellations on (the app's wiring hands both to the bridge).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/types.h"

namespace brisko {

struct Core;

// `tx` is the outgoing queue of the session that received the request: its messages never reach a
// later session.
boost::asio::awaitable<void> handle_request(std::shared_ptr<Core> core, BridgeSender tx,
                                            nlohmann::json request);

// The service withdrew a request.
void cancel_request(Core& core, const std::string& request_id);

}  // namespace brisko
