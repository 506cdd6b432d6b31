// The person's lasting choices, kept in prefs.json in the app data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/types.h"

namespace brisko {

struct Core;

// Reads prefs.json; any fault gives the defaults. A file that exists but cannot be read or does
// not load is kept beside it first, so the person's folders and grants leave a trace: as
// prefs.json.corrupt, or prefs.json.corrupt-<unix ms> when an earlier one holds that name.
Prefs load_prefs(const std::filesystem::path& data_dir);
// Parses the text of a prefs.json; nullopt when the whole file counts as absent.
std::optional<Prefs> parse_prefs(std::string_view text);
// The exact text save_prefs writes.
std::string render_prefs(const Prefs& prefs);
// Writes prefs.json whole (a flushed temporary renamed over it); failures are not reported.
void save_prefs(const Prefs& prefs, const std::filesystem::path& data_dir);

bool same_path(std::string_view a, std::string_view b);
// Creates the private app data folder (0700) with any missing parents.
void ensure_private_dir(const std::filesystem::path& dir);

}  // namespace brisko
