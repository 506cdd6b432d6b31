#include "page_call_entry.h"

#include <cstdlib>

#include "base/json.h"
#include "context/page_call.h"

namespace brisko::test {

bool fuzz_page_call(std::string_view bytes) {
    auto call = parse_page_call(bytes);
    if (!call) {
        if (call.error().empty()) std::abort();
        return false;
    }
    if (call->command.empty() || !call->args.is_object()) std::abort();
    // The arguments are written out again (replies and logs do): within the depth a call may
    // have, they read back as the same value.
    const auto again = read_json(dump_compact(call->args),
                                 {.max_depth = kMaxPageCallDepth, .refuse_duplicate_keys = false});
    if (!again || *again != call->args) std::abort();
    return true;
}

}  // namespace brisko::test
