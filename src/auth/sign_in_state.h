// The sign-in's share of the central state: where a deep link hands the browser's answer to the
// sign-in waiting for it.
#pragma once

#include <optional>
#include <string>

#include "core/core.h"
#include "core/guarded.h"
#include "core/oneshot.h"

namespace brisko {

// The waiting sign-in: where its answer goes, and the state that answer must carry.
struct WaitingSignIn {
    OneShotSender<std::string> sender;
    std::string state;
};

struct SignInState {
    Guarded<std::optional<WaitingSignIn>> callback;
};

inline SignInState& sign_in_state(Core& core) { return core.sign_in.get(); }

}  // namespace brisko
