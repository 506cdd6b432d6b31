// Real waits for the bridge's fixed times.
#pragma once

#include <chrono>

#include "core/async.h"

namespace brisko::bridge_detail {

// The bridge's name for scaled_limit, kept while the session still calls it so.
inline std::chrono::milliseconds limit_ms(const Core& core, std::chrono::nanoseconds d) {
    return scaled_limit(core, d);
}

}  // namespace brisko::bridge_detail
