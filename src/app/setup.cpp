/*
 * Builds the running app's state at start. It resolves the data folder and service endpoints from
 * the environment, reads the kept refresh token from a file or the system keychain, loads and
 * migrates preferences, and assembles the shared Core with an HTTP client. It then checks the
 * meeting spool for a previous run's leftovers, deletes their audio and turns them into a note for
 * the person. The meetings still open are handed to the Meetings controller only when a sign-in
 * was kept. The helpers for environment values, command-line answers and time texts stand alone
 * and are called from setup_core or the shell.
 */
#include "app/setup.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "auth/token_store.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/prefs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "meetings/meetings.h"
#include "meetings/session.h"
#include "net/http_client.h"

namespace brisko {
namespace fs = std::filesystem;

namespace {

// Indexed by tm_wday (0 is Sunday) and, below, tm_mon (0 is January), both as filled by
// localtime_r in interrupted_time_text.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string env_or_default(const char* name, const std::optional<std::string>& builtin,
                           const std::string& development) {
    std::string value;
    const char* raw = std::getenv(name);
    // An unset, non-UTF-8 or whitespace-only value falls through to the fallback; a set value is
    // kept untrimmed, apart from its trailing slashes.
    if (raw != nullptr && valid_utf8(raw) && !text::trim_ascii(raw).empty()) {
        value = raw;
    } else {
        value = builtin.value_or(development);
    }
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

ServiceConfig service_config_from_env() {
    // Until the service publishes its public endpoints, the built-in values are the development
    // ones.
    ServiceConfig c;
    // No built-in value is passed, so without the variable each field gets its development
    // default.
    c.api_url = env_or_default("BRISKO_API_URL", std::nullopt, "http://127.0.0.1:8088");
    c.app_url = env_or_default("BRISKO_APP_URL", std::nullopt, "http://localhost:5173");
    c.oidc_issuer =
        env_or_default("BRISKO_OIDC_ISSUER", std::nullopt, "http://localhost:8081/realms/brisko");
    c.client_id = env_or_default("BRISKO_OIDC_CLIENT_ID", std::nullopt, "brisko-desktop");
    return c;
}

std::expected<fs::path, std::string> app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only absolute paths count; a relative XDG_DATA_HOME is skipped and the home folder is tried.
    if (xdg != nullptr && *xdg == '/') return fs::path(xdg) / kAppIdentifier;
    if (auto home = home_dir(); home && home->front() == '/') {
        return fs::path(*home) / ".local/share" / kAppIdentifier;
    }
    // Started without a usable login environment (a service manager, a bare exec, a relative
    // HOME): the user database still knows the home folder.
    if (auto home = user_db_home(); home && home->front() == '/') {
        return fs::path(*home) / ".local/share" / kAppIdentifier;
    }
    return std::unexpected(
        "couldn't find the app data folder: neither XDG_DATA_HOME nor HOME is set");
}

std::size_t migrate_grants(Prefs& prefs, const fs::path& data_dir) {
    std::size_t before = prefs.grants.size();
    // A grant missing either its agent or its folder is removed; grants with both keep their
    // order.
    std::erase_if(prefs.grants,
                  [](const Grant& g) { return g.agent_id.empty() || g.folder.empty(); });
    // The count adds the whole legacy always_agents list to the grants removed: 3 grants down to
    // 1, with 2 legacy entries, gives 4.
    std::size_t dropped = before - prefs.grants.size() + prefs.always_agents.size();
    prefs.always_agents.clear();
    const std::uint32_t old_schema = prefs.grants_schema;
    // Only raises the schema; a value already at 2 or above is left as it is.
    if (old_schema < 2) prefs.grants_schema = 2;
    if (dropped > 0) {
        log::info("brisko_desktop_lib::config",
                  "removed old laptop grants without a folder and action scope (schema " +
                      std::to_string(old_schema) + " \u2192 2)",
                  {{"dropped", dropped}});
    }
    // Saves when something was dropped or the schema was raised, so a later run over migrated
    // prefs writes nothing.
    if (dropped > 0 || old_schema < 2) save_prefs(prefs, data_dir);
    return dropped;
}

bool background_flag(const std::vector<std::string>& args) {
    // Looks at every element, the program path at index 0 included.
    return std::find(args.begin(), args.end(), "--background") != args.end();
}

std::optional<CommandLineAnswer> command_line_answer(const std::vector<std::string>& args) {
    static constexpr const char* kUsage =
        "Usage: brisko-desktop [--background] [brisko://...]\n"
        "\n"
        "  --background  start with the tray icon only, without a window\n"
        "  -h, --help    show this help and exit\n"
        "  --version     show the version and exit\n"
        "\n"
        "When Brisko already runs, launching it again opens its window.\n";
    // Starts at 1 to skip the program path; the first argument that matches decides, so
    // "--background --version" prints the version.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--version")
            return CommandLineAnswer{"Brisko " + std::string(kAppVersion) + "\n"};
        if (arg == "--help" || arg == "-h") return CommandLineAnswer{kUsage};
        // A mistyped option would otherwise start the app without a word.
        if (arg.starts_with("-") && arg != "--background") {
            std::string text = "brisko-desktop: unknown option '";
            text += arg;
            text += "'\n\n";
            text += kUsage;
            return CommandLineAnswer{std::move(text), 2};
        }
    }
    return std::nullopt;
}

std::string interrupted_time_text(const InterruptedCall& call, std::int64_t now_ms) {
    // Seconds since the epoch; the calendar's range is far beyond what time_t can hold here.
    constexpr std::int64_t kMaxSecs = 253402300799;  // 9999-12-31T23:59:59Z
    std::int64_t secs;
    // The file's modification time is preferred; otherwise the call's number is read as
    // milliseconds since the epoch.
    if (call.latest_mtime_ns) {
        secs = *call.latest_mtime_ns / 1'000'000'000;
    } else {
        // Floor division for negative values: -1500 ms gives -1 from the division, and the
        // negative remainder moves it to -2.
        secs = call.number / 1000;
        if (call.number % 1000 < 0) secs -= 1;
        // A number outside the accepted range falls back to the current time.
        if (secs < -62135596800 || secs > kMaxSecs) secs = now_ms / 1000;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::time_t now = static_cast<std::time_t>(now_ms / 1000);
    std::tm when{}, today{};
    // localtime_r is the reentrant form and converts with the current local time zone.
    localtime_r(&t, &when);
    localtime_r(&now, &today);
    char hm[16];
    std::snprintf(hm, sizeof hm, "%02d:%02d", when.tm_hour, when.tm_min);
    // The same year and day of the year means today, so only the hour and minute are shown.
    if (when.tm_year == today.tm_year && when.tm_yday == today.tm_yday)
        return std::string("at ") + hm;
    return std::string("on ") + kWeekdays[when.tm_wday] + " " + std::to_string(when.tm_mday) + " " +
           kMonths[when.tm_mon] + " at " + hm;
}

std::optional<std::string> interrupted_note(const std::vector<InterruptedCall>& calls,
                                            std::int64_t now_ms) {
    if (calls.empty()) return std::nullopt;
    if (calls.size() == 1) {
        return "The notes for the call that was interrupted " +
               interrupted_time_text(calls[0], now_ms) +
               " couldn't be recovered; the audio was deleted.";
    }
    std::string times;
    // Times are joined with commas in the order of the calls, e.g. two calls give "The notes for 2
    // calls that were interrupted (at 09:05, on Mon 2 Jun at 17:40) couldn't be recovered…".
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i > 0) times += ", ";
        times += interrupted_time_text(calls[i], now_ms);
    }
    return "The notes for " + std::to_string(calls.size()) + " calls that were interrupted (" +
           times + ") couldn't be recovered; the audio was deleted.";
}

std::expected<SetupResult, std::string> setup_core(const SetupOptions& options) {
    // The app's data folder (created by its first writer).
    fs::path data_dir;
    // A given folder skips the environment lookup, so only that lookup can make set-up fail.
    if (options.data_dir) {
        data_dir = *options.data_dir;
    } else {
        auto dir = app_data_dir();
        if (!dir) return std::unexpected(dir.error());
        data_dir = *dir;
    }

    // The token store and the kept refresh token; nothing is logged either way.
    const char* store = std::getenv("BRISKO_DESKTOP_TOKEN_STORE");
    std::optional<fs::path> token_file;
    std::shared_ptr<TokenStore> token_store;
    // Only the exact value "file" selects the file store in the data folder; any other value, or
    // none, uses the keychain, and token_file stays empty.
    if (store != nullptr && std::string_view(store) == "file") {
        token_file = data_dir / "session.json";
        token_store = make_file_token_store(*token_file);
    } else {
        token_store = make_keychain_token_store();
    }
    // Read before Core exists; whether a token came back decides the starting status below.
    std::optional<std::string> kept = token_store->read();

    // Preferences and the grants migration; first the leftovers of a save cut short.
    remove_stale_prefs_temps(data_dir);
    Prefs prefs = load_prefs(data_dir);
    migrate_grants(prefs, data_dir);

    // The service's configuration and the HTTP client.
    ServiceConfig config = service_config_from_env();
    net::HttpClientOptions http_options;
    http_options.user_agent = std::string(kUserAgent);
    http_options.tls.extra_ca_pem = options.extra_ca_pem;
    auto client = net::HttpClient::create(http_options);
    // A failed create falls back to a default-constructed client rather than failing set-up; its
    // error is not reported.
    auto http = client ? std::make_shared<net::HttpClient>(std::move(*client))
                       : std::make_shared<net::HttpClient>();

    // The core every part of the app shares.
    auto core = std::make_shared<Core>();
    core->shell = options.shell;
    core->runtime = options.runtime;
    // Without a clock in the options, Core keeps its own default.
    if (options.clock) core->clock = options.clock;
    core->config = std::move(config);
    core->data_dir = data_dir;
    core->token_file = token_file;
    core->token_store = std::move(token_store);
    core->http = std::move(http);
    core->extra_ca_pem = options.extra_ca_pem;
    core->prefs.set(std::move(prefs));
    // Taken before kept is moved into Core, since the leftovers check below still needs it.
    const bool kept_sign_in = kept.has_value();
    // A kept token starts the status at connecting, none at signed_out.
    core->status.set(kept ? Status::connecting : Status::signed_out);
    core->refresh_token.set(std::move(kept));

    // Meeting audio left by an interrupted call. Its meetings are still open at the
    // service; only the sign-in kept from that run may end them (no sign-in kept: whoever signs
    // in next may be someone else).
    auto left_open = spool_leftover_meetings(meeting_spool_dir(data_dir));
    if (!left_open.empty() && !kept_sign_in) {
        log::info("brisko_desktop_lib::meetings",
                  "an interrupted run left meetings open, but no sign-in is kept to end them",
                  {{"meetings", left_open.size()}});
        // Cleared so no meeting reaches the controller, and start_tasks then spawns no task to end
        // them.
        left_open.clear();
    }
    auto calls = delete_spool_leftovers(meeting_spool_dir(data_dir));
    SetupResult result;
    result.core = core;
    if (!calls.empty()) {
        std::uint64_t chunks = 0;
        for (const auto& c : calls) chunks += c.chunks;
        log::warn("brisko_desktop_lib::meetings",
                  "deleted meeting audio left over from an interrupted call",
                  {{"calls", calls.size()}, {"chunks", chunks}});
        // Uses Core's clock, so a test clock fixes what counts as today in the note.
        result.interrupted_note = interrupted_note(calls, core->clock->now_ms());
    }

    // The meeting notes' controller, holding that note for the person.
    result.meetings = Meetings::create(core, default_meeting_settings(), result.interrupted_note);
    // Held in the controller's locked data; start_tasks checks it to decide whether
    // end_meetings_left_open runs.
    result.meetings->data.lock()->left_open = std::move(left_open);
    result.meetings->runner = make_session_runner();

    // Start at login.
    bool autostart = false;
    // Without a shell, or when it can't tell, start at login is recorded as off.
    if (options.shell) {
        auto on = options.shell->autostart_enabled();
        autostart = on.value_or(false);
    }
    core->autostart.set(autostart);
    return result;
}

}  // namespace brisko
