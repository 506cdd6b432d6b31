// The central state of the application: created once at set-up and shared for the whole run.
// Each mutable field sits behind its own lock; see the lock order in app_state.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/shell_port.h"
#include "core/state_handle.h"
#include "core/sync.h"
#include "core/types.h"

namespace brisko {

class Runtime;
class TokenStore;
namespace net {
class HttpClient;
}

// The subsystems' states, each defined in its own folder and reached through its accessor there
// (requests_state, sign_in_state, chatgpt_state).
struct RequestsState;
struct SignInState;
struct ChatgptState;
struct PrefsSaving;
class NotesHooks;

struct Core {
    // Fixed at set-up.
    ShellPort* shell = nullptr;
    Runtime* runtime = nullptr;
    std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    ServiceConfig config;
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> token_file;
    std::shared_ptr<TokenStore> token_store;
    std::shared_ptr<net::HttpClient> http;
    // A CA trusted besides the system store, for sockets opened outside `http` (tests only).
    std::string extra_ca_pem;
    // Set once by the meeting notes before any task starts; none while they are not part of the
    // run.
    std::shared_ptr<NotesHooks> notes;

    Guarded<Prefs> prefs;
    // The one writer of prefs.json (update_prefs), with the changes waiting for it.
    StateHandle<PrefsSaving> prefs_saving;
    // Writes the record to the app data folder; none means the config's own writer (tests slow it
    // down or stop it).
    std::function<std::expected<void, std::string>(const Prefs&, const std::filesystem::path&)>
        prefs_writer;
    Guarded<std::optional<TokenSet>> token_set;
    Guarded<std::optional<std::string>> refresh_token;
    // Held while the kept sign-in and its token store change together (store, refresh, sign-out),
    // so a refresh finishing late can't bring back a session that was signed out.
    std::mutex session_store;
    // Grows by one at every sign-out (with the kept sign-in taken, under `session_store`). Work
    // begun for one sign-in notes the count and sends nothing once it has changed, so nothing of
    // one sign-in goes out under the token of the next.
    std::atomic<std::uint64_t> sign_outs{0};
    Guarded<Status> status{Status::signed_out};
    Guarded<std::optional<Identity>> identity;
    Guarded<std::deque<ActivityEntry>> activity;
    Guarded<std::vector<TaskGrant>> task_grants;
    // One token refresh at a time, so a rotated refresh token is never overwritten by a stale one.
    FairLock refresh_turn;
    Guarded<std::optional<NoticeDetails>> current_notice;
    std::atomic<unsigned> busy{0};
    Guarded<std::optional<BridgeSender>> bridge_tx;
    Notify wake_bridge;   // notify_one: keeps one pending wake-up
    Notify bridge_reset;  // notify_waiters
    // Device sessions not yet closed, and a wake-up each time one has closed: a sign-out lets the
    // session say goodbye to the service before the provider hears of it.
    std::atomic<unsigned> device_sessions{0};
    Notify device_session_closed;  // notify_waiters
    Notify sign_in_cancel;         // notify_waiters
    Guarded<std::optional<std::string>> sign_in_error;
    // The waiting sign-in's page when the browser couldn't be opened for it, so the person can
    // copy it or open it again; none otherwise.
    Guarded<std::optional<std::string>> sign_in_link;
    Guarded<bool> autostart{false};

    StateHandle<RequestsState> requests;
    StateHandle<SignInState> sign_in;
    StateHandle<ChatgptState> chatgpt;

    // A fixed time of the program, scaled for tests.
    std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const { return clock->scaled(d); }
};

Status current_status(Core& core);
// Stores the status; publishes the state only when it changed. Hold no Core lock when calling.
void set_status(Core& core, Status status);
// The status line as the tray and the settings page show it. While an agent works it is the
// agent's notice, shown as `notice_line` does.
std::string status_line_text(Core& core);
// An agent's notice on one line as it reads ("{name} is {what it does}"), with the agent's name
// and its words each shown exactly and isolated from the words between them, so neither can
// reorder the rest; any other text is the agent's as a whole.
std::string notice_line(const NoticeDetails& notice);
int tray_icon_state(Core& core);
// True while a refresh token is kept, whatever the status.
bool has_session(Core& core);
bool notes_session_active(Core& core);

}  // namespace brisko
