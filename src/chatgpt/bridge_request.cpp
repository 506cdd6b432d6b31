// The request-and-answer exchange over the device session.
#include "chatgpt/chatgpt.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/json.h"
#include "chatgpt/state.h"
#include "core/async.h"
#include "core/core.h"
#include "core/oneshot.h"
#include "core/program_timer.h"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// Waits for the one-shot answer and a program timer together; whichever finishes first ends the
// wait and the other is cancelled, so a timeout gives nullopt.
asio::awaitable<std::optional<json>> wait_answer(OneShotReceiver<json> answer,
                                                 std::chrono::nanoseconds limit) {
    ProgramTimer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto got = co_await (answer.receive() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 0) co_return std::move(std::get<0>(got));
    co_return std::nullopt;
}

}  // namespace

// Takes the waiter out of the slot under the lock, leaving the slot empty, so a second answer for
// the same request finds nobody and is dropped; the send itself happens outside the lock.
void deliver_chatgpt_answer(Core& core, json answer) {
    std::optional<OneShotSender<json>> waiter;
    {
        auto slot = chatgpt_state(core).waiter.lock();
        waiter = std::exchange(*slot, std::nullopt);
    }
    // Nobody waiting, or the waiter gave up: the answer is dropped.
    if (waiter) (void)waiter->send(std::move(answer));
}

// The waiter is put in the slot before the message goes out, so an answer that comes back at once
// already has somewhere to land. Only one request can wait at a time: a later call takes the slot
// over.
asio::awaitable<std::expected<json, std::string>> bridge_request(Core& core, json message,
                                                                 std::chrono::nanoseconds limit) {
    auto [answer_tx, answer_rx] = make_oneshot<json>(co_await asio::this_coro::executor);
    {
        // A sender already there is dropped, which ends the earlier wait.
        auto slot = chatgpt_state(core).waiter.lock();
        *slot = std::move(answer_tx);
    }
    // No value means no ready session has published a sender, and an empty function carries
    // nothing either way.
    const std::optional<BridgeSender> sender = core.bridge_tx.get();
    if (!sender || !*sender) {
        co_return std::unexpected(
            std::string("This laptop isn't connected to Brisko right now. Try again in a moment."));
    }
    // A push fails once the session that made this sender is over.
    if (!(*sender)(dump_compact(message))) {
        co_return std::unexpected(std::string("This laptop isn't connected to Brisko right now."));
    }
    auto answer = co_await on_own_strand(wait_answer(std::move(answer_rx), limit));
    if (answer) co_return std::move(*answer);
    co_return std::unexpected(std::string("Brisko didn't answer. Try again."));
}

}  // namespace brisko
