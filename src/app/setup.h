// Set-up: turns the environment, the app data folder and the last run's leftovers into the
// running application's state. The shell runs it once on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "meetings/spool.h"

namespace brisko {

// The variable's value when it is set, valid text and not blank; else the built-in value, else
// the development value. Trailing slashes are removed.
std::string env_or_default(const char* name, const std::optional<std::string>& builtin,
                           const std::string& development);
ServiceConfig service_config_from_env();

// $XDG_DATA_HOME/com.brisko.desktop, else ~/.local/share/com.brisko.desktop, with ~ from $HOME
// or, when that is unset, from the user database.
std::expected<std::filesystem::path, std::string> app_data_dir();

// Keeps only grants with an agent and a folder, drops the legacy list and lifts the schema to 2;
// writes prefs.json when anything changed. Returns the number of grants dropped.
std::size_t migrate_grants(Prefs& prefs, const std::filesystem::path& data_dir);

// When an interrupted call last wrote audio: "at 09:05" today, else "on Tue 3 Jun at 17:40", in
// local time.
std::string interrupted_time_text(const InterruptedCall& call, std::int64_t now_ms);
// The note for the calls whose audio set-up deleted (delete_spool_leftovers); none for none.
std::optional<std::string> interrupted_note(const std::vector<InterruptedCall>& calls,
                                            std::int64_t now_ms);

struct SetupOptions {
    ShellPort* shell = nullptr;
    Runtime* runtime = nullptr;
    std::shared_ptr<Clock> clock;                   // system clock when empty
    std::optional<std::filesystem::path> data_dir;  // tests; else app_data_dir()
    std::string extra_ca_pem;                       // tests
};

class Meetings;

struct SetupResult {
    std::shared_ptr<Core> core;
    std::optional<std::string> interrupted_note;
    // Made with the default settings and the interrupted-call note, and registered as Core's
    // notes.
    std::shared_ptr<Meetings> meetings;
};

// The core part of set-up: data folder, token store and kept sign-in, prefs with the grants
// migration, service configuration, HTTP client, Core, spool leftovers, the meetings controller
// and the start-at-login state. The shell then builds the tray, attaches deep links and starts the
// tasks.
std::expected<SetupResult, std::string> setup_core(const SetupOptions& options);

// True when one argument, the program path included, is exactly "--background".
bool background_flag(const std::vector<std::string>& args);

// What to print instead of starting, and the exit status: for the first argument after the
// program path that is "--help" or "-h" (a short usage, status 0), "--version" (the name and
// version, status 0) or any other option, an argument starting with "-" (it is named, then the
// usage; status 2, for standard error). nullopt for any other command line, which starts the
// app (or hands over to the running one) as before: no argument, "--background" and brisko:
// links.
struct CommandLineAnswer {
    std::string text;
    int status = 0;
};
std::optional<CommandLineAnswer> command_line_answer(const std::vector<std::string>& args);

}  // namespace brisko
