#include "bridge/bridge.h"
#include "core/runtime.h"
#include "core/setup.h"

namespace brisko {

// Started once at set-up and never awaited or stopped.
void start_tasks(const std::shared_ptr<Core>& core) {
    core->runtime->spawn(bridge_loop(core), "bridge_loop");
}

}  // namespace brisko
