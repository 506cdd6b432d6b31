// The person's lasting choices, kept in prefs.json in the app data folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/types.h"

namespace brisko {

struct Core;

// The largest prefs.json that is read; a larger one counts as damaged.
inline constexpr std::size_t kMaxPrefsBytes = 1024 * 1024;

// Reads prefs.json; any fault gives the defaults. A file that exists but cannot be read or does
// not load is kept beside it first, so the person's folders and grants leave a trace: as
// prefs.json.corrupt, or prefs.json.corrupt-<unix ms> when an earlier one holds that name.
Prefs load_prefs(const std::filesystem::path& data_dir);
// Parses the text of a prefs.json; nullopt when the whole file counts as absent.
std::optional<Prefs> parse_prefs(std::string_view text);
// The exact text save_prefs writes.
std::string render_prefs(const Prefs& prefs);
// Writes prefs.json whole (a flushed temporary renamed over it). A failure leaves the file as it
// was and is logged as a warning; callers keep the change in memory either way, and the error
// text is for those that tell the person.
std::expected<void, std::string> save_prefs(const Prefs& prefs,
                                            const std::filesystem::path& data_dir);
// The same write without the warning, for a writer that reports a failure itself.
std::expected<void, std::string> write_prefs(const Prefs& prefs,
                                             const std::filesystem::path& data_dir);

// What the settings page's error line shows after a change that could not be saved.
inline constexpr std::string_view kUnsavedChange =
    "Brisko couldn't save this change, so it holds only until Brisko restarts: ";
// After a save asked for on the settings page: a failed one fills the page's error line
// (Core.sign_in_error) with kUnsavedChange and the reason, a working one clears that text again.
// Call without holding Core.prefs.
void note_prefs_saved(Core& core, const std::expected<void, std::string>& saved);

// Removes temporary files a save cut short left beside prefs.json (".prefs.json.<16 hex
// digits>.brisko-tmp"); for set-up, before anything writes the file.
void remove_stale_prefs_temps(const std::filesystem::path& data_dir);

// Whether two paths name the same place as written: compared component by component, so empty
// and "." components make no difference, but the root and ".." do.
bool same_path(std::string_view a, std::string_view b);
// Creates the private app data folder (0700) with any missing parents.
void ensure_private_dir(const std::filesystem::path& dir);

}  // namespace brisko
