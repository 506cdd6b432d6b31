// The page command dispatcher: the 26 commands the local pages and the Agent Home page API call,
// their arguments, and exactly one reply per call. Short commands run on the main thread; the ones
// that wait on the person or the network run as tasks on the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "commands/invocation.h"
#include "commands/meeting_commands.h"
#include "core/command_access.h"
#include "core/types.h"

namespace brisko {

struct Core;
struct AppState;
class Runtime;

inline constexpr std::string_view kCommandsLogTarget = "brisko_desktop_lib::commands";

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

// A command's handler, whose kind is the command's road. Both take their state and arguments from
// the invocation themselves (`take`) and answer through the responder. An inline handler runs on
// the main thread and has answered when it returns, or has handed the responder to work it started
// (a settings change answers once prefs.json is written); a task handler runs as a task of its own
// on the runtime, with state, invocation and responder kept alive by that task until it ends.
using InlineHandler = void (*)(CommandState& state, const Invocation& inv, Responder& reply);
using TaskHandler = boost::asio::awaitable<void> (*)(CommandState& state, const Invocation& inv,
                                                     Responder& reply);

// One row of the command table: all the program knows of a page command. The dispatcher runs the
// handler of the row whose name matches; the permission set is built from the names and callers
// (`page_command_access`).
struct PageCommand {
    std::string_view name;
    CommandCallers callers;
    std::variant<InlineHandler, TaskHandler> handler;
};

// The command table: the program's page commands, one row each.
std::span<const PageCommand> page_commands();
// The row named exactly `name`, byte for byte; nullptr for any other spelling.
const PageCommand* find_page_command(std::string_view name);
// What the permission set needs of each row, in the table's order.
std::vector<CommandAccess> page_command_access();

// Returns whether the command was handled; an unknown name is left unanswered for the bridge's
// not-found error.
bool invoke_handler(CommandState& state, Invocation& invocation);
InvokeHandler make_invoke_handler(std::shared_ptr<CommandState> state);

// The state readers: the registered state, or the error naming the command and the parameter.
std::expected<std::shared_ptr<Core>, std::string> core_state_from_invoke(const CommandState& state,
                                                                         std::string_view command);
std::expected<std::shared_ptr<MeetingCommands>, std::string> meetings_state_from_invoke(
    const CommandState& state, std::string_view command);
// The same for the command being called, as the handlers take them.
std::expected<std::shared_ptr<Core>, std::string> core_of(const CommandState& state,
                                                          const Invocation& inv);
std::expected<std::shared_ptr<MeetingCommands>, std::string> meetings_of(const CommandState& state,
                                                                         const Invocation& inv);

// Takes what a command reads, in the command's order: its state and then its arguments, as the
// readers here give them. All of them, or nothing: then the first failure in that order has
// answered the page, and the command returns with no effect. The readers only look, so reading
// every one before checking gives the same answer as reading them one at a time.
template <class... T>
std::optional<std::tuple<T...>> take(Responder& reply, std::expected<T, std::string>... parts) {
    const std::string* failure = nullptr;
    ((failure = (failure == nullptr && !parts) ? &parts.error() : failure), ...);
    if (failure != nullptr) {
        reply(std::unexpected(*failure));
        return std::nullopt;
    }
    return std::tuple<T...>(std::move(*parts)...);
}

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

// The notice as the page reads it: {"agent_name":…,"avatar_seed":…,"text":…,"own":…}, compact.
std::string notice_details_json(const NoticeDetails& notice);

// Turns start at login on or off, stores what the system then reports (the asked value when the
// question fails) and publishes the state.
void set_autostart_now(Core& core, bool on);

// The tray menu's actions, by item id. The notes item comes as what it showed: "stop-notes" or
// "take-notes".
void on_tray_menu_event(CommandState& state, std::string_view id);

// The folder picker's title, and the checks a chosen folder passes before it is granted.
inline constexpr std::string_view kFolderPickerTitle = "Choose a folder your agents can use";
// "<home>/Documents" when the home folder is known and that is a folder.
std::optional<std::string> folder_picker_start();
// The canonical form of the chosen path, or the refusal text.
std::expected<std::string, std::string> check_chosen_folder(std::string_view chosen);

}  // namespace brisko
