#include "prefs_entry.h"

#include <cstdlib>

#include "config/prefs.h"

namespace brisko::test {

bool fuzz_prefs_text(std::string_view bytes) {
    auto prefs = parse_prefs(bytes);
    if (!prefs) return false;
    // What loads is saved and loaded again unchanged, save the legacy list that is never written.
    const std::string saved = render_prefs(*prefs);
    auto again = parse_prefs(saved);
    prefs->always_agents.clear();
    if (!again || *again != *prefs || render_prefs(*again) != saved) std::abort();
    return true;
}

}  // namespace brisko::test
