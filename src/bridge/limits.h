// Real waits for the bridge's fixed times.
#pragma once

#include <chrono>

#include "core/core.h"

namespace brisko::bridge_detail {

// A fixed time scaled for the clock in use, at least 1 ms: zero means "no limit" to the net layer.
inline std::chrono::milliseconds limit_ms(const Core& core, std::chrono::nanoseconds d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(core.scaled(d));
    return ms < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : ms;
}

}  // namespace brisko::bridge_detail
