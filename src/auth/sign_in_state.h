// The sign-in's share of the central state: where a deep link hands the browser's answer to the
// sign-in waiting for it, and the signal of a sign-in done.
#pragma once

#include <optional>
#include <string>

#include "core/core.h"
#include "core/guarded.h"
#include "core/oneshot.h"
#include "core/sync.h"

namespace brisko {

// The waiting sign-in: where its answer goes, and the state that answer must carry.
struct WaitingSignIn {
    OneShotSender<std::string> sender;
    std::string state;
};

struct SignInState {
    Guarded<std::optional<WaitingSignIn>> callback;
    // A browser sign-in stored its tokens: work that waits for the person's session (the meeting
    // settings) starts at once. notify_waiters.
    Notify signed_in;
};

inline SignInState& sign_in_state(Core& core) { return core.sign_in.get(); }

}  // namespace brisko
