// Approval prompts and grants: the details a prompt shows, one prompt on screen at a time, the ways
// a prompt ends, and the task and "always" grants that answers record. The page commands
// `prompt_details` and `prompt_answer` reach this through prompt_details_json, parse_prompt_answer
// and resolve_prompt; the service's `cancel` through cancel_request (request_task.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/types.h"
#include "requests/requests.h"

namespace brisko {

struct Core;
struct ArrivalLine;

// A task grant lasts this long from its recording.
inline constexpr std::int64_t kTaskGrantSeconds = 1800;

// What grants are matched on and recorded with.
struct GrantKey {
    std::string agent_id;
    std::string task;                   // the conversation id
    std::optional<std::string> folder;  // the grant folder: a real path, "*", or none
    GrantKind kind = GrantKind::read;
};

enum class GrantScope { task, always };

// A request's place in arrival order. Prompts queue for the prompt turn in the order their
// requests arrived, even though the request tasks run side by side: a request that needs a prompt
// waits until every earlier one has taken its turn or settled without a prompt. Leaving the line
// (also by destruction) lets the next one on.
class ArrivalTicket {
  public:
    // Taken at once, while the session hands requests over in the order they came.
    static ArrivalTicket take(Core& core);

    ArrivalTicket() = default;
    ArrivalTicket(ArrivalTicket&&) noexcept = default;
    ArrivalTicket& operator=(ArrivalTicket&& other) noexcept;
    ArrivalTicket(const ArrivalTicket&) = delete;
    ArrivalTicket& operator=(const ArrivalTicket&) = delete;
    ~ArrivalTicket();

    // Waits until every earlier ticket has left the line.
    boost::asio::awaitable<void> front();
    void leave();

    struct Place;

  private:
    std::shared_ptr<ArrivalLine> line_;
    std::shared_ptr<Place> place_;
};

// The prompt's texts for a request whose grant folder is `grant_folder`.
PromptDetails build_prompt_details(const AgentRequest& request,
                                   const std::optional<std::string>& grant_folder, GrantKind kind);
PromptDetails clone_prompt_details(const PromptDetails& details);
// The JSON form the prompt page reads, keys in field order.
nlohmann::ordered_json prompt_details_to_json(const PromptDetails& details);
// The JSON text of a pending prompt's details, "null" when the id is not pending.
std::string prompt_details_json(Core& core, const std::string& request_id);

// "allow_once", "allow_task", "allow_always", "deny"; anything else is "unknown answer".
std::expected<PromptAnswer, std::string> parse_prompt_answer(std::string_view word);

// "prompt-" and the id's ASCII letters and digits.
std::string prompt_label(std::string_view request_id);
// "prompt.html?id=" and the id, percent-encoded (it comes from the service).
std::string prompt_page(std::string_view request_id);

// Waits for the prompt turn (after the earlier arrivals when a ticket is given, which it then
// leaves), shows the prompt and waits for its end; never times out.
boost::asio::awaitable<PromptAnswer> request_approval(std::shared_ptr<Core> core,
                                                      std::string request_id, PromptDetails details,
                                                      ArrivalTicket* ticket = nullptr);

// Ends a pending prompt with the answer; nothing when the id is not pending.
void resolve_prompt(Core& core, const std::string& request_id, PromptAnswer answer);

// Records the grant an answer asked for, ending once a stored grant is written; the caller
// publishes the state after.
boost::asio::awaitable<void> record_grant(Core& core, GrantScope scope, const GrantKey& key,
                                          const std::string& agent_name,
                                          const std::string& avatar_seed);

}  // namespace brisko
