// The agent requests' share of the central state: prompts waiting for an answer, cancels that came
// first, the prompt turn and the arrival line.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/core.h"
#include "core/guarded.h"
#include "core/oneshot.h"
#include "core/sync.h"
#include "core/types.h"

namespace brisko {

// Agent requests in the order the session handed them over (defined with the approvals).
struct ArrivalLine;

struct PendingPrompt {
    PromptDetails details;
    OneShotSender<PromptAnswer> answer;
};

struct RequestsState {
    Guarded<std::map<std::string, PendingPrompt>> pending_prompts;
    Guarded<std::set<std::string>> cancelled_requests;
    FairLock prompt_turn;
    Guarded<std::shared_ptr<ArrivalLine>> arrivals;  // so prompts keep the arrival order
};

inline RequestsState& requests_state(Core& core) { return core.requests.get(); }

}  // namespace brisko
