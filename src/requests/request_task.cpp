// The request task: one per `request` from the service, read top to bottom as the steps of the
// access policy, the prompt, the run of the tool and the report.
#include "requests/request_task.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "base/json.h"
#include "base/text.h"
#include "bridge/protocol.h"
#include "config/prefs.h"
#include "config/prefs_update.h"
#include "core/app_state.h"
#include "core/async.h"
#include "core/core.h"
#include "core/log.h"
#include "core/program_timer.h"
#include "core/runtime.h"
#include "requests/approvals.h"
#include "requests/requests.h"
#include "tools/tools.h"

namespace brisko {

namespace asio = boost::asio;
using nlohmann::json;
using tools::ToolResult;

namespace {

constexpr std::chrono::milliseconds kNoticeHold{1200};

void send_json(const BridgeSender& tx, std::string text) {
    // A session that has ended drops the text; nothing to report.
    if (tx) (void)tx(std::move(text));
}

// What the policy learns from the disk: the working folders and the request's grant folder.
struct Placement {
    std::vector<std::string> working;
    std::optional<std::string> grant_folder;
};

// Reads the working folders and the request's grant folder from the disk, as a job for the
// blocking pool. Built outside any coroutine (g++ 12 rule, README).
std::function<Placement()> placement_job(std::vector<std::string> folders, std::string tool,
                                         json arguments) {
    return
        [folders = std::move(folders), tool = std::move(tool), arguments = std::move(arguments)] {
            Placement p;
            p.working = working_folders(folders);
            p.grant_folder = find_grant_folder(tool, arguments, p.working);
            return p;
        };
}

// Counts a running tool in Core.busy for as long as it lives, so no path out of the task leaves
// the count up; the request that brings it to zero schedules the notice's hiding.
class BusyMark {
  public:
    explicit BusyMark(Core& core) : core_(&core) {
        core.busy.fetch_add(1, std::memory_order_acq_rel);
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
    ~BusyMark() { release(); }
    void release() {
        if (!core_) return;
        Core& core = *std::exchange(core_, nullptr);
        if (core.busy.fetch_sub(1, std::memory_order_acq_rel) == 1 && core.shell) {
            core.shell->schedule_notice_hide();
        }
    }

  private:
    Core* core_;
};

// The shell tool waits on its child for up to two minutes; it gets a thread of its own so it never
// holds one of the blocking pool's threads that the file tools need. Should this task be torn down
// before the command ends (its runtime going away, say), the command's whole process group is
// killed and the thread waited for, so nothing of the run outlives the task. The thread touches no
// async object: it leaves the result in this frame and rings an eventfd, which stays safe even
// while the runtime is being torn down.
asio::awaitable<ToolResult> run_shell_on_own_thread(json arguments, tools::ToolContext ctx) {
    const int bell_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bell_fd < 0) {
        co_return std::unexpected("couldn't run the command: " + text::os_error(errno));
    }
    asio::posix::stream_descriptor bell(co_await asio::this_coro::executor, bell_fd);
    ToolResult result;
    std::stop_source stop;
    json args = std::move(arguments);
    tools::ToolContext context = std::move(ctx);
    context.stop = stop.get_token();
    // Declared after what the thread writes to, so it ends first.
    struct StopAndJoin {
        std::stop_source& stop;
        std::thread thread;
        ~StopAndJoin() {
            stop.request_stop();
            if (thread.joinable()) thread.join();
        }
    } run{stop,
          std::thread([&result, bell_fd, args = std::move(args), context = std::move(context)] {
              try {
                  result = tools::run_tool("laptop.shell.exec", args, context);
              } catch (const std::exception& e) {
                  result = std::unexpected(std::string(e.what()));
              } catch (...) {
                  result = std::unexpected(std::string("the command's task failed"));
              }
              const std::uint64_t one = 1;
              [[maybe_unused]] const auto n = ::write(bell_fd, &one, sizeof one);
          })};
    const auto [rang] = co_await bell.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    if (rang) co_return std::unexpected("couldn't run the command: " + rang.message());
    run.thread.join();  // the result is whole once the thread has ended
    co_return std::move(result);
}

// The file tool's run as a job for the blocking pool. Built outside any coroutine (g++ 12 rule,
// README).
std::function<ToolResult()> file_tool_job(std::string tool, json arguments,
                                          std::vector<std::string> scope) {
    return [tool = std::move(tool), arguments = std::move(arguments),
            scope = std::move(scope)]() -> ToolResult {
        return tools::run_file_tool(tool, arguments, {scope.begin(), scope.end()});
    };
}

asio::awaitable<ToolResult> run_file_tool_blocking(Core& core, std::string tool, json arguments,
                                                   std::vector<std::string> scope) {
    try {
        auto job = file_tool_job(std::move(tool), std::move(arguments), std::move(scope));
        co_return co_await run_blocking(core, std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    } catch (...) {
        co_return std::unexpected(std::string("the file tool's task failed"));
    }
}

// Outside the coroutine (g++ 12 rule, README).
OneShotReceiver<PrefsSaved> drop_grants_of(Core& core, const std::string& agent_id, bool& removed) {
    return update_prefs(core, [&](Prefs& prefs) {
        removed =
            std::erase_if(prefs.grants, [&](const Grant& g) { return g.agent_id == agent_id; }) > 0;
        return removed;
    });
}

// An agent whose access is not "always" keeps no always grants.
asio::awaitable<void> drop_always_grants(Core& core, const AgentRequest& request) {
    if (request.agent.laptop_access == "always" || request.agent.id.empty()) co_return;
    bool removed = false;
    auto written = drop_grants_of(core, request.agent.id, removed);
    (void)co_await written.receive();
    if (removed) emit_state(core);
}

bool always_grant_matches(Core& core, const AgentRequest& request,
                          const std::optional<std::string>& folder, GrantKind kind) {
    if (request.agent.id.empty() || !folder) return false;
    auto prefs = core.prefs.lock();
    for (const auto& g : prefs->grants) {
        if (g.agent_id == request.agent.id && g.folder == *folder && g.kind == kind) return true;
    }
    return false;
}

bool task_grant_matches(Core& core, const AgentRequest& request,
                        const std::optional<std::string>& folder, GrantKind kind) {
    if (request.agent.id.empty()) return false;
    const std::int64_t now = core.clock->now_secs();
    auto grants = core.task_grants.lock();
    std::erase_if(*grants, [&](const TaskGrant& g) { return g.expires_at <= now; });
    if (!folder) return false;
    for (const auto& g : *grants) {
        if (g.agent_id == request.agent.id && g.task == request.conversation_id &&
            g.folder == *folder && g.kind == kind && g.expires_at > now) {
            return true;
        }
    }
    return false;
}

// A request that has been read. `result_sent` tells the caller's catch whether the
// service already has its answer.
asio::awaitable<void> serve(std::shared_ptr<Core> core, const BridgeSender& tx,
                            const AgentRequest& request, ArrivalTicket& ticket, bool& result_sent) {
    Core& c = *core;
    const std::string& id = request.request_id;

    co_await drop_always_grants(c, request);

    // Where the request works: the working folders, the granted folder it falls under, and the
    // folders the tool may touch. The copied shell setting is the one the shell tool obeys.
    std::vector<std::string> folders;
    bool allow_shell = false;
    {
        auto prefs = c.prefs.lock();
        folders = prefs->folders;
        allow_shell = prefs->allow_shell;
    }
    auto placing = placement_job(std::move(folders), request.tool, request.arguments);
    const Placement placement = co_await run_blocking(c, std::move(placing));
    const GrantKind kind = grant_kind_for_tool(request.tool);
    const auto& grant_folder = placement.grant_folder;
    const auto scope = scope_folders(placement.working, grant_folder);

    // Whether the request may run without asking: "never" is refused, "always" runs on a stored
    // grant, any agent runs on a grant for this task.
    const bool always_found = always_grant_matches(c, request, grant_folder, kind);
    if (request.agent.laptop_access == "never") {
        ticket.leave();
        send_json(tx, result_never_message(id, request.agent.name));
        result_sent = true;
        co_return;
    }
    std::string decision;
    if (request.agent.laptop_access == "always" && always_found) {
        ticket.leave();
        decision = "always";
    } else if (task_grant_matches(c, request, grant_folder, kind)) {
        ticket.leave();
        send_json(tx, running_message(id));
        decision = "allowed_task";
    } else {
        // Otherwise the person is asked.
        send_json(tx, asking_message(id));
        const auto answer = co_await request_approval(
            core, id, build_prompt_details(request, grant_folder, kind), &ticket);
        const GrantKey key{request.agent.id, request.conversation_id, grant_folder, kind};
        switch (answer) {
            case PromptAnswer::cancelled:
                result_sent = true;  // the service withdrew it: nothing is sent or recorded
                co_return;
            case PromptAnswer::deny:
                send_json(tx, result_denied_message(id));
                result_sent = true;
                push_activity(c, request.agent.name, request.agent.avatar_seed, request.summary,
                              "denied");
                emit_state(c);
                co_return;
            case PromptAnswer::allow_task:
                if (grant_folder && !request.conversation_id.empty()) {
                    co_await record_grant(c, GrantScope::task, key, request.agent.name,
                                          request.agent.avatar_seed);
                    emit_state(c);
                    decision = "allowed_task";
                }
                break;
            case PromptAnswer::allow_always:
                if (grant_folder) {
                    co_await record_grant(c, GrantScope::always, key, request.agent.name,
                                          request.agent.avatar_seed);
                    emit_state(c);
                    send_json(tx, set_agent_access_message(request.agent.id));
                    decision = "allowed_always";
                }
                break;
            case PromptAnswer::allow_once:
                break;
        }
        if (decision.empty()) decision = "allowed_once";
        send_json(tx, running_message(id));
    }

    // The notice goes up while the tool runs.
    c.current_notice.set(notice_for(request));
    BusyMark busy(c);
    if (c.shell) c.shell->show_notice(notice_for(request));
    emit_state(c);
    const auto started = ProgramClock::now();

    // The tool itself: the shell on a thread of its own, file tools on the blocking pool.
    ToolResult outcome;
    if (request.tool == "laptop.shell.exec") {
        tools::ToolContext ctx;
        ctx.folders = {scope.begin(), scope.end()};
        ctx.allow_shell = allow_shell;
        ctx.shell_second = scaled_limit(c, std::chrono::seconds(1));
        outcome = co_await run_shell_on_own_thread(request.arguments, std::move(ctx));
    } else {
        outcome = co_await run_file_tool_blocking(c, request.tool, request.arguments, scope);
    }

    // Even a quick tool keeps the notice up long enough to be seen.
    const auto hold = c.scaled(kNoticeHold);
    const auto elapsed = ProgramClock::now() - started;
    if (elapsed < hold) {
        ProgramTimer timer(co_await asio::this_coro::executor);
        timer.expires_after(hold - elapsed);
        co_await timer.async_wait(asio::use_awaitable);
    }

    // The laptop is no longer busy with this request.
    busy.release();
    emit_state(c);

    // The result goes to the service, then into the activity list.
    if (outcome) {
        send_json(tx, result_success_message(id, decision, outcome->text, outcome->data));
    } else {
        send_json(tx, result_failure_message(id, decision, outcome.error()));
    }
    result_sent = true;
    push_activity(c, request.agent.name, request.agent.avatar_seed, request.summary,
                  outcome ? decision : "failed");
    emit_state(c);
}

asio::awaitable<void> request_task(std::shared_ptr<Core> core, BridgeSender tx, json message,
                                   ArrivalTicket ticket) {
    std::string request_id;
    bool result_sent = false;
    std::string failure;
    try {
        const AgentRequest request = parse_agent_request(message);
        request_id = request.request_id;
        // What the agent asked for was never read: nothing to run or to ask the person about.
        if (bool_member(message, kTooDeepMember).value_or(false)) {
            failure = "the request is nested too deeply to read";
        } else {
            co_await serve(core, tx, request, ticket, result_sent);
            co_return;
        }
    } catch (const std::bad_alloc&) {
        failure = "not enough memory for this request";
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "the request failed";
    }
    // A request task never ends silently: the service hears of the failure unless it already has
    // its answer.
    log::warn(kRequestsLogTarget, "an agent request failed",
              {{"request_id", request_id}, {"error", failure}});
    if (!result_sent) send_json(tx, result_error_message(request_id, failure));
}

}  // namespace

// Not a coroutine itself: the ticket is taken while the session hands requests over in order.
asio::awaitable<void> handle_request(std::shared_ptr<Core> core, BridgeSender tx, json message) {
    ArrivalTicket ticket = ArrivalTicket::take(*core);
    return request_task(std::move(core), std::move(tx), std::move(message), std::move(ticket));
}

}  // namespace brisko
