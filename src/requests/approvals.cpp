/*
 * Turns an agent's tool request into the text of an approval prompt, shows it in a window and
 * waits for the user's answer. Requests first wait their turn in arrival order through
 * ArrivalTicket, then take prompt_turn, so only one prompt is open at a time. Each open prompt is
 * an entry in pending_prompts holding a one-shot sender; resolve_prompt sends the answer and
 * removes the entry. cancel_request and request_approval both look at the cancelled_requests set,
 * so a cancel is acted on once whichever side comes first. Granted permissions are kept either in
 * memory with an expiry (task grants) or written to prefs ("always" grants).
 */
#include "requests/approvals.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "base/fill.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/prefs.h"
#include "config/prefs_update.h"
#include "core/app_state.h"
#include "core/core.h"
#include "core/log.h"
#include "core/oneshot.h"
#include "core/windows.h"
#include "requests/request_task.h"
#include "requests/state.h"
#include "tools/tools.h"

namespace brisko {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kWindowsLogTarget = "brisko_desktop_lib::windows";
// A folder whose label equals this one is left out of the action text, because the text already
// speaks of all granted folders.
constexpr std::string_view kAllFoldersLabel = "your granted folders";

std::string string_argument(const json& arguments, const char* key) {
    // A missing member gives an empty string.
    return string_member(arguments, key).value_or("");
}

// What the agent wants to do, in turns: the program's words, then the agent's, and so on. The
// prompt sets the agent's words apart, so they can't pass for the program's own sentences.
std::vector<std::string> prompt_action_turns(const AgentRequest& request) {
    if (request.tool == "laptop.shell.exec") {
        const std::string command = string_argument(request.arguments, "command");
        // Trimmed, then cut to 40 characters: "  ls -la  " gives {"run ", "`ls -la`"}, and a
        // 60-character command keeps its first 40 followed by "…". A blank command gives one turn.
        const auto [head, cut] = cut_chars(text::trim(command), 40);
        if (head.empty()) return {"run a command"};
        std::string quoted = "`";
        quoted += head;
        if (cut) quoted += "…";
        quoted += "`";
        return {"run ", std::move(quoted)};
    }
    // "Using " makes the default summary ("Using your laptop") read as a verb phrase too.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kOpenings{{
        {"Reading ", "read "},
        {"Listing ", "list "},
        {"Looking at ", "look at "},
        {"Looking in ", "look in "},
        {"Saving ", "save "},
        {"Searching for ", "search for "},
        {"Running ", "run "},
        {"Using ", "use "},
    }};
    // The first opening that matches wins: the summary "Reading notes.txt" gives {"read ",
    // "notes.txt"}.
    for (const auto& [opening, verb] : kOpenings) {
        if (request.summary.starts_with(opening)) {
            return {std::string(verb), request.summary.substr(opening.size())};
        }
    }
    // With no known opening, the program's turn is empty, so the agent's words stay in the second
    // place: "Open X" gives {"", "open X"}.
    return {"", lowercase_first(request.summary)};
}

// The folder is the program's to name, so it follows whatever the agent's words say.
std::string action_folder(const std::optional<std::string>& label) {
    // The label "Documents" gives " in Documents"; no label, or the all-folders label, gives an
    // empty string.
    return label && *label != kAllFoldersLabel ? fill(" in {}", *label) : std::string();
}

std::string prompt_detail(const AgentRequest& request) {
    // The detail shows the whole command, neither trimmed nor cut as in the action text.
    if (request.tool == "laptop.shell.exec") return string_argument(request.arguments, "command");
    if (request.tool == "laptop.files.search") {
        return fill("“{}”", string_argument(request.arguments, "query"));
    }
    std::string path = string_argument(request.arguments, "path");
    // Any tool other than shell and search shows its path argument.
    return path.empty() ? "Your granted folders" : path;
}

std::optional<std::string> prompt_warning(const AgentRequest& request) {
    if (request.tool == "laptop.shell.exec") {
        return "Commands can reach any file your account can, not just granted folders.";
    }
    if (request.tool == "laptop.files.write" &&
        bool_member(request.arguments, "overwrite") == true) {
        return "This can replace an existing file.";
    }
    return std::nullopt;
}

ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

// The action joins the turns and the folder, for example "read " + "notes.txt" + " in Documents".
// A task grant needs both a folder and a conversation id, and the "always" label needs a folder.
PromptDetails build_prompt_details(const AgentRequest& request,
                                   const std::optional<std::string>& grant_folder, GrantKind kind) {
    std::optional<std::string> label;
    if (grant_folder) label = folder_label(*grant_folder);
    PromptDetails d;
    d.request_id = request.request_id;
    d.agent_id = request.agent.id;
    d.agent_name = request.agent.name;
    d.avatar_seed = request.agent.avatar_seed;
    d.tool = request.tool;
    d.action_turns = prompt_action_turns(request);
    for (const std::string& turn : d.action_turns) d.action += turn;
    d.action += action_folder(label);
    d.detail = prompt_detail(request);
    d.warning = prompt_warning(request);
    d.folder = label;
    d.kind = kind;
    d.can_task = grant_folder.has_value() && !request.conversation_id.empty();
    if (label) {
        d.always_label =
            fill("Always allow {} to {} in {}", request.agent.name, grant_kind_label(kind), *label);
    }
    return d;
}

PromptDetails clone_prompt_details(const PromptDetails& details) { return details; }

// ordered_json keeps the keys in the order they are set here; absent optional fields become null.
ordered_json prompt_details_to_json(const PromptDetails& d) {
    ordered_json o = ordered_json::object();
    o["request_id"] = d.request_id;
    o["agent_id"] = d.agent_id;
    o["agent_name"] = d.agent_name;
    o["avatar_seed"] = d.avatar_seed;
    o["tool"] = d.tool;
    o["action"] = d.action;
    o["action_turns"] = d.action_turns;
    o["detail"] = d.detail;
    o["warning"] = optional_text(d.warning);
    o["folder"] = optional_text(d.folder);
    o["kind"] = std::string(grant_kind_name(d.kind));
    o["can_task"] = d.can_task;
    o["always_label"] = optional_text(d.always_label);
    return o;
}

std::string prompt_details_json(Core& core, const std::string& request_id) {
    std::optional<PromptDetails> details;
    {
        // The details are copied under the lock and serialized after it is released, so the map is
        // locked only briefly.
        auto pending = requests_state(core).pending_prompts.lock();
        auto it = pending->find(request_id);
        if (it != pending->end()) details = clone_prompt_details(it->second.details);
    }
    // Unknown and already answered requests both give the JSON null.
    if (!details) return "null";
    // Compact output; invalid UTF-8 is replaced instead of making dump throw.
    return prompt_details_to_json(*details).dump(-1, ' ', false, json::error_handler_t::replace);
}

// No word gives PromptAnswer::cancelled; in this file only a cancel produces it.
std::expected<PromptAnswer, std::string> parse_prompt_answer(std::string_view word) {
    if (word == "allow_once") return PromptAnswer::allow_once;
    if (word == "allow_task") return PromptAnswer::allow_task;
    if (word == "allow_always") return PromptAnswer::allow_always;
    if (word == "deny") return PromptAnswer::deny;
    return std::unexpected(std::string("unknown answer"));
}

// Only ASCII letters and digits of the id are kept: "req-12_a" gives the prefix followed by
// "req12a".
std::string prompt_label(std::string_view request_id) {
    std::string label(kPromptWindowPrefix);
    for (char c : request_id) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) label += c;
    }
    return label;
}

// Every byte outside the URL unreserved set is percent-encoded: "a b" gives "a%20b", and the bytes
// 0xC3 0xA9 give "%C3%A9".
std::string prompt_page(std::string_view request_id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string page = "prompt.html?id=";
    for (char c : request_id) {
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                                (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
                                b == '~';
        if (unreserved) {
            page += c;
        } else {
            page += '%';
            page += kHex[b >> 4];
            page += kHex[b & 0xF];
        }
    }
    return page;
}

// left is set once the holder has left the line; waker is set only while the holder waits in
// front(). The line's mutex guards both.
struct ArrivalTicket::Place {
    bool left = false;
    std::optional<OneShotSender<bool>> waker;
};

// One line per Core; a place stays in the deque until it and every place ahead of it have left.
struct ArrivalLine {
    std::mutex mutex;
    std::deque<std::shared_ptr<ArrivalTicket::Place>> places;  // front: the earliest not yet left
};

namespace {

// Built on first use under the state's lock, so every ticket of one Core shares the same line.
std::shared_ptr<ArrivalLine> line_of(Core& core) {
    auto slot = requests_state(core).arrivals.lock();
    if (!*slot) *slot = std::make_shared<ArrivalLine>();
    return *slot;
}

}  // namespace

ArrivalTicket ArrivalTicket::take(Core& core) {
    ArrivalTicket t;
    t.line_ = line_of(core);
    t.place_ = std::make_shared<Place>();
    std::lock_guard g(t.line_->mutex);
    // Joins at the back, so tickets reach the front in the order take was called.
    t.line_->places.push_back(t.place_);
    return t;
}

ArrivalTicket& ArrivalTicket::operator=(ArrivalTicket&& other) noexcept {
    if (this != &other) {
        // The ticket gives up its own place before it takes the other's, and the moved-from ticket
        // ends up empty.
        leave();
        line_ = std::move(other.line_);
        place_ = std::move(other.place_);
    }
    return *this;
}

ArrivalTicket::~ArrivalTicket() { leave(); }

// Safe to call more than once: the resets below make any later call return at once.
void ArrivalTicket::leave() {
    if (!line_ || !place_) return;
    std::optional<OneShotSender<bool>> wake;
    {
        std::lock_guard g(line_->mutex);
        place_->left = true;
        auto& places = line_->places;
        while (!places.empty() && places.front()->left) places.pop_front();
        if (!places.empty() && places.front()->waker)
            wake = std::exchange(places.front()->waker, std::nullopt);
    }
    // The wake is sent after the mutex is released.
    if (wake) (void)wake->send(true);
    line_.reset();
    place_.reset();
}

asio::awaitable<void> ArrivalTicket::front() {
    if (!line_ || !place_) co_return;
    const auto executor = co_await asio::this_coro::executor;
    std::optional<OneShotReceiver<bool>> wait;
    {
        std::lock_guard g(line_->mutex);
        // Registers the waker under the same mutex that leave uses, so a leave cannot slip in
        // between the check and the registration.
        if (line_->places.front() != place_) {
            auto [tx, rx] = make_oneshot<bool>(executor);
            place_->waker = std::move(tx);
            wait = std::move(rx);
        }
    }
    if (wait) (void)co_await wait->receive();
}

void resolve_prompt(Core& core, const std::string& request_id, PromptAnswer answer) {
    auto pending = requests_state(core).pending_prompts.lock();
    auto it = pending->find(request_id);
    if (it == pending->end()) return;
    // Delivered under the lock: an entry is either still stored or its answer is in the channel.
    (void)it->second.answer.send(answer);
    // Once this runs, the answer is in the channel and the entry is gone, so later calls for the
    // same id do nothing.
    pending->erase(it);
}

namespace {

bool is_pending(Core& core, const std::string& request_id) {
    return requests_state(core).pending_prompts.lock()->contains(request_id);
}

// Takes the id out of the cancelled set; true when it was there. Whoever takes it out ends the
// prompt, so a cancel meeting a prompt that is just opening is acted on exactly once.
bool take_cancel(Core& core, const std::string& request_id) {
    return requests_state(core).cancelled_requests.lock()->erase(request_id) > 0;
}

// Shows the prompt; a window that can't be built denies the request.
void open_prompt_window(const std::shared_ptr<Core>& core, const std::string& request_id,
                        const std::string& label) {
    // The window's callbacks hold only a weak pointer, so an open window does not keep Core alive,
    // and they do nothing once it is gone.
    std::weak_ptr<Core> weak = core;
    const auto fail = [weak, request_id](const std::string& why) {
        log::warn(kWindowsLogTarget, "couldn't show the prompt; denying", {{"error", why}});
        if (auto c = weak.lock()) resolve_prompt(*c, request_id, PromptAnswer::deny);
    };
    // Without a shell the request is denied at once; the entry is already stored, so the waiting
    // request_approval receives the deny.
    if (core->shell == nullptr) {
        fail("the app runs without windows (no display)");
        return;
    }
    WindowSpec spec = prompt_window_spec(label, prompt_page(request_id));
    // Closing the window denies the request; if an answer already came, resolve_prompt finds no
    // entry and does nothing.
    spec.on_close_request = [weak, request_id] {
        if (auto c = weak.lock()) resolve_prompt(*c, request_id, PromptAnswer::deny);
    };
    core->shell->open_window(std::move(spec), [fail](bool shown) {
        // The shell leaves a window unshown only when it couldn't make its web view.
        if (!shown) fail("no web view could be made for the prompt window");
    });
}

}  // namespace

// A prompt that is already stored is ended right away. Otherwise the id waits in the cancelled set
// until request_approval takes it, before storing its entry or just after.
void cancel_request(Core& core, const std::string& request_id) {
    if (is_pending(core, request_id)) {
        resolve_prompt(core, request_id, PromptAnswer::cancelled);
        return;
    }
    requests_state(core).cancelled_requests.lock()->insert(request_id);
    // The prompt may have opened between the two looks; request_approval looks again too, after
    // storing its entry, so one side always sees the other.
    if (is_pending(core, request_id) && take_cancel(core, request_id)) {
        resolve_prompt(core, request_id, PromptAnswer::cancelled);
    }
}

asio::awaitable<PromptAnswer> request_approval(std::shared_ptr<Core> core, std::string request_id,
                                               PromptDetails details, ArrivalTicket* ticket) {
    // Order matters here: wait for the front of the arrival line, take prompt_turn (held in turn
    // until return, so one prompt at a time), then leave the line so the next arrival can queue
    // for the lock.
    if (ticket) co_await ticket->front();
    auto turn = co_await requests_state(*core).prompt_turn.lock();
    if (ticket) ticket->leave();
    // A cancel that came before the entry was stored ends the request here, before any window
    // opens.
    if (take_cancel(*core, request_id)) co_return PromptAnswer::cancelled;

    auto [answer_tx, answer_rx] = make_oneshot<PromptAnswer>(co_await asio::this_coro::executor);
    {
        auto pending = requests_state(*core).pending_prompts.lock();
        // A stored entry of the same id is replaced; dropping its sender denies its waiter.
        pending->insert_or_assign(request_id,
                                  PendingPrompt{std::move(details), std::move(answer_tx)});
    }
    // Should this task be torn down while it waits, its entry must not outlive it.
    struct Forget {
        Core& core;
        const std::string& id;
        bool armed = true;
        ~Forget() {
            if (armed) requests_state(core).pending_prompts.lock()->erase(id);
        }
    } forget{*core, request_id};
    // A cancel that came while the entry was being stored found neither it nor the set taken yet:
    // it ends the prompt here, and no window opens.
    const bool cancelled = take_cancel(*core, request_id);
    if (cancelled) resolve_prompt(*core, request_id, PromptAnswer::cancelled);

    const std::string label = prompt_label(request_id);
    if (!cancelled) open_prompt_window(core, request_id, label);

    // If the sender is dropped without an answer, because a newer entry with the same id replaced
    // this one, the result is empty and counts as deny.
    const auto answer = (co_await answer_rx.receive()).value_or(PromptAnswer::deny);
    // The entry is gone now, removed either by resolve_prompt or by its replacement, so the guard
    // must not erase a newer entry with the same id.
    forget.armed = false;
    // Closed only if it was opened here; a cancelled prompt never opened a window.
    if (!cancelled && core->shell != nullptr) core->shell->close_window(label);
    co_return answer;
}

namespace {

// Records the grant in memory; gives the write of an "always" grant, none for a task grant. Outside
// the coroutine (g++ 12 rule, README).
std::optional<OneShotReceiver<PrefsSaved>> keep_grant(Core& core, GrantScope scope,
                                                      const GrantKey& key,
                                                      const std::string& agent_name,
                                                      const std::string& avatar_seed) {
    // A grant without a folder records nothing and writes nothing.
    if (!key.folder) return std::nullopt;
    const std::int64_t now = core.clock->now_secs();
    if (scope == GrantScope::task) {
        if (key.task.empty()) return std::nullopt;
        auto grants = core.task_grants.lock();
        // Any task grant with the same agent, task, folder and kind is replaced, so its expiry
        // starts again at now + kTaskGrantSeconds.
        std::erase_if(*grants, [&](const TaskGrant& g) {
            return g.agent_id == key.agent_id && g.task == key.task && g.folder == *key.folder &&
                   g.kind == key.kind;
        });
        grants->push_back(TaskGrant{key.agent_id, agent_name, avatar_seed, key.task, *key.folder,
                                    key.kind, now + kTaskGrantSeconds});
        return std::nullopt;
    }
    // An "always" grant replaces any with the same agent, folder and kind; it is stamped with now.
    // The receiver that update_prefs gives back reports the write.
    return update_prefs(core, [&](Prefs& prefs) {
        std::erase_if(prefs.grants, [&](const Grant& g) {
            return g.agent_id == key.agent_id && g.folder == *key.folder && g.kind == key.kind;
        });
        prefs.grants.push_back(
            Grant{key.agent_id, agent_name, avatar_seed, *key.folder, key.kind, now});
        return true;
    });
}

}  // namespace

asio::awaitable<void> record_grant(Core& core, GrantScope scope, const GrantKey& key,
                                   const std::string& agent_name, const std::string& avatar_seed) {
    auto written = keep_grant(core, scope, key, agent_name, avatar_seed);
    // Waits until the prefs write finishes and drops its result; task grants, and grants that
    // record nothing, return at once.
    if (written) (void)co_await written->receive();
}

}  // namespace brisko
