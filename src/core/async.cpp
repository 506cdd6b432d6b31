#include "core/async.h"

#include <algorithm>

namespace brisko {

std::chrono::milliseconds scaled_limit(const Core& core, std::chrono::nanoseconds d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(core.scaled(d));
    return std::max(ms, std::chrono::milliseconds(1));
}

}  // namespace brisko
