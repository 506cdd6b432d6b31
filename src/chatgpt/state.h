// The ChatGPT connection's share of the central state: the exchange waiting for the service's
// answer over the device session.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "core/core.h"
#include "core/guarded.h"
#include "core/oneshot.h"

namespace brisko {

struct ChatgptState {
    Guarded<std::optional<OneShotSender<nlohmann::json>>> waiter;
};

inline ChatgptState& chatgpt_state(Core& core) { return core.chatgpt.get(); }

}  // namespace brisko
