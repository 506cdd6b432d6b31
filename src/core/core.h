// The central state of the application: created once at set-up and shared for the whole run.
// Each mutable field sits behind its own lock; see the lock order in app_state.h.
#pragma once

#include "core/clock.h"
#include "core/guarded.h"
#include "core/oneshot.h"
#include "core/shell_port.h"
#include "core/sync.h"
#include "core/types.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace brisko {

class Runtime;
class TokenStore;
namespace net {
class HttpClient;
}

// Agent requests in the order the session handed them over (defined with the agent requests).
struct ArrivalLine;

struct PendingPrompt {
    PromptDetails details;
    OneShotSender<PromptAnswer> answer;
};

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
    // Whether a note-taking session runs; set once by the meeting notes before any task starts.
    std::function<bool()> notes_active;
    // Set once by the meeting notes: stops a running session and forgets the person's meeting
    // data at sign-out.
    std::function<void()> notes_sign_out;

    Guarded<Prefs> prefs;
    Guarded<std::optional<TokenSet>> token_set;
    Guarded<std::optional<std::string>> refresh_token;
    // Held while the kept sign-in and its token store change together (store, refresh, sign-out),
    // so a refresh finishing late can't bring back a session that was signed out.
    std::mutex session_store;
    Guarded<Status> status{Status::signed_out};
    Guarded<std::optional<Identity>> identity;
    Guarded<std::deque<ActivityEntry>> activity;
    Guarded<std::vector<TaskGrant>> task_grants;
    Guarded<std::map<std::string, PendingPrompt>> pending_prompts;
    Guarded<std::set<std::string>> cancelled_requests;
    FairLock prompt_turn;
    Guarded<std::shared_ptr<ArrivalLine>> arrivals;  // so prompts keep the arrival order
    // One token refresh at a time, so a rotated refresh token is never overwritten by a stale one.
    FairLock refresh_turn;
    Guarded<std::optional<NoticeDetails>> current_notice;
    std::atomic<unsigned> busy{0};
    Guarded<std::optional<BridgeSender>> bridge_tx;
    Notify wake_bridge;     // notify_one: keeps one pending wake-up
    Notify bridge_reset;    // notify_waiters
    Notify sign_in_cancel;  // notify_waiters
    Guarded<std::optional<OneShotSender<std::string>>> sign_in_callback;
    Guarded<std::optional<std::string>> sign_in_error;
    Guarded<bool> autostart{false};
    Guarded<std::optional<OneShotSender<nlohmann::json>>> chatgpt_waiter;

    // A fixed time of the program, scaled for tests.
    std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const { return clock->scaled(d); }
};

Status current_status(Core& core);
// Stores the status; publishes the state only when it changed. Hold no Core lock when calling.
void set_status(Core& core, Status status);
std::string status_line_text(Core& core);
int tray_icon_state(Core& core);
// True while a refresh token is kept, whatever the status.
bool has_session(Core& core);
bool notes_session_active(Core& core);

}  // namespace brisko
