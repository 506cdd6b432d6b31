// The page command dispatcher: the 26 commands the local pages and the Agent Home page API call,
// their arguments, and exactly one reply per call. Short commands run on the main thread; the ones
// that wait on the person or the network run as tasks on the runtime.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/invocation.h"
#include "commands/meeting_commands.h"
#include "core/types.h"

namespace brisko {

struct Core;
struct AppState;
class Runtime;

inline constexpr std::string_view kCommandsLogTarget = "brisko_desktop_lib::commands";

inline constexpr std::array<std::string_view, 26> kCommandNames = {
    "app_state",
    "sign_in",
    "cancel_sign_in",
    "sign_out",
    "add_folder",
    "remove_folder",
    "revoke_grant",
    "set_allow_shell",
    "set_autostart",
    "open_settings",
    "open_agent_home",
    "prompt_details",
    "prompt_answer",
    "notice_details",
    "desktop_access_token",
    "desktop_sign_out",
    "desktop_chatgpt_sign_in",
    "meeting_state",
    "meeting_start",
    "meeting_stop",
    "meeting_open",
    "meeting_dismiss_note",
    "meeting_offer_answer",
    "meeting_explainer_answer",
    "meeting_set_language",
    "meeting_set_auto_offer",
};

// The state the commands find at run time: registered at set-up, after the handler is installed,
// so a page that calls before then gets the state error.
class CommandState {
  public:
    explicit CommandState(Runtime* runtime) : runtime_(runtime) {}

    void manage_core(std::shared_ptr<Core> core);
    void manage_meetings(std::shared_ptr<MeetingCommands> meetings);
    std::shared_ptr<Core> core() const;
    std::shared_ptr<MeetingCommands> meetings() const;
    Runtime* runtime() const { return runtime_; }

  private:
    Runtime* runtime_;
    mutable std::mutex mutex_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<MeetingCommands> meetings_;
};

// Answers a page once: later answers are dropped, and one that was never given (a task that
// ended without answering) becomes an error rather than a page waiting forever.
class Responder {
  public:
    explicit Responder(std::function<void(CommandReply)> respond);
    Responder(Responder&& other) noexcept : respond_(std::exchange(other.respond_, nullptr)) {}
    Responder& operator=(Responder&&) = delete;
    ~Responder();
    void operator()(CommandReply reply);

  private:
    std::function<void(CommandReply)> respond_;
};

// Returns whether the command was handled; an unknown name is left unanswered for the bridge's
// not-found error.
bool invoke_handler(CommandState& state, Invocation& invocation);
InvokeHandler make_invoke_handler(std::shared_ptr<CommandState> state);

// The state readers: the registered state, or the error naming the command and the parameter.
std::expected<std::shared_ptr<Core>, std::string> core_state_from_invoke(const CommandState& state,
                                                                         std::string_view command);
std::expected<std::shared_ptr<MeetingCommands>, std::string> meetings_state_from_invoke(
    const CommandState& state, std::string_view command);

// The argument readers. Wrong types and missing required keys give the error naming the command
// and the key.
std::expected<std::string, std::string> text_arg(const Invocation& inv, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_text_arg(const Invocation& inv,
                                                                         std::string_view key);
std::expected<bool, std::string> flag_arg(const Invocation& inv, std::string_view key);

void reply_app_state(Responder& reply, const std::expected<AppState, std::string>& state);
void reply_meeting_state(Responder& reply,
                         const std::expected<std::string, std::string>& state_json);
// null for none, else a JSON string holding a copy.
nlohmann::json optional_string_value(const std::optional<std::string>& text);

// The notice as the page reads it: {"agent_name":…,"avatar_seed":…,"text":…}, compact.
std::string notice_details_json(const NoticeDetails& notice);

// Turns start at login on or off, stores what the system then reports (the asked value when the
// question fails) and publishes the state.
void set_autostart_now(Core& core, bool on);

// The tray menu's actions, by item id.
void on_tray_menu_event(CommandState& state, std::string_view id);

// The folder picker's title, and the checks a chosen folder passes before it is granted.
inline constexpr std::string_view kFolderPickerTitle = "Choose a folder your agents can use";
// "<home>/Documents" when the home folder is known and that is a folder.
std::optional<std::string> folder_picker_start();
// The canonical form of the chosen path, or the refusal text.
std::expected<std::string, std::string> check_chosen_folder(std::string_view chosen);

}  // namespace brisko
