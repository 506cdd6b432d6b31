#include "core/setup.h"

namespace brisko {

// The long-lived tasks start here as their modules land.
void start_tasks(const std::shared_ptr<Core>&) {}

}  // namespace brisko
