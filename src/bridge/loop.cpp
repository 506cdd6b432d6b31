#include "bridge/bridge.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "auth/session.h"
#include "config/prefs.h"
#include "config/prefs_update.h"
#include "core/async.h"
#include "core/core.h"
#include "core/log.h"
#include "core/program_timer.h"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> reconnect_wait(Core& core, Backoff& delay) {
    ProgramTimer timer(co_await asio::this_coro::executor, core.scaled(delay.current()));
    co_await (timer.async_wait(asio::use_awaitable) || core.wake_bridge.wait());
    delay.grow();
}

namespace {

// What one pass of the loop leads to.
enum class Next { again, wait, offline_wait };

// One pass of the loop, short of its wait: while nobody is signed in, wait for a sign-in; else
// get a usable access token, register this laptop (or reuse its registration), run one device
// session and turn its outcome into what the loop does next.
asio::awaitable<Next> one_attempt(std::shared_ptr<Core> core, const IncomingHandlers& handlers,
                                  Backoff& backoff) {
    if (!has_session(*core)) {
        // A revoked laptop keeps saying so until the next sign-in.
        if (current_status(*core) != Status::revoked) set_status(*core, Status::signed_out);
        co_await core->wake_bridge.wait();
        co_return Next::again;
    }
    // A laptop that is retrying stays shown as offline.
    if (current_status(*core) != Status::offline) set_status(*core, Status::connecting);

    auto token = co_await current_access_token(core);
    // Each wait here may outlive the sign-in: after a sign-out meanwhile there is nothing to
    // connect, and nothing ended that the person must be told about.
    if (!has_session(*core)) co_return Next::again;
    if (!token) {
        if (token.error().kind == AuthError::Kind::Failed) {
            log::info(kBridgeLogTarget, "the sign-in ended; signing out",
                      {{"reason", auth_error_text(token.error())}});
            core->sign_in_error.set(std::string(kSignInEndedText));
            co_await perform_sign_out(core, Status::signed_out, false);
            co_return Next::again;
        }
        log::debug(kBridgeLogTarget, "can't refresh the sign-in yet",
                   {{"error", auth_error_text(token.error())}});
        co_return Next::offline_wait;
    }

    auto device = co_await register_device(core, *token);
    if (!device) {
        log::warn(kBridgeLogTarget, "couldn't register this laptop", {{"error", device.error()}});
        co_return Next::offline_wait;
    }

    if (!has_session(*core)) co_return Next::again;  // signed out while registering
    switch (co_await bridge_session(core, *device, *token, handlers)) {
        case BridgeOutcome::dropped_before_ready:
            co_return Next::offline_wait;
        case BridgeOutcome::dropped_after_ready:
            backoff.reset();
            co_return Next::offline_wait;
        case BridgeOutcome::token_rejected:
            // A refresh that works has stored the new tokens; one that fails is seen next pass.
            (void)co_await refresh_session(core);
            co_return Next::wait;
        case BridgeOutcome::unknown_device: {
            auto written = update_prefs(*core, [](Prefs& prefs) {
                prefs.device_id.reset();
                return true;
            });
            (void)co_await written.receive();
            co_return Next::again;
        }
        case BridgeOutcome::device_revoked:
            co_await perform_sign_out(core, Status::revoked, true);
            co_return Next::again;
        case BridgeOutcome::reconnect_now:
            co_return Next::again;
    }
    co_return Next::again;
}

asio::awaitable<void> loop_body(std::shared_ptr<Core> core, IncomingHandlers handlers) {
    Backoff backoff;
    for (;;) {
        Next next = Next::offline_wait;
        try {
            next = co_await one_attempt(core, handlers, backoff);
        } catch (const std::exception& e) {
            // The loop must outlive any fault of one attempt; it counts as a failed attempt.
            log::warn(kBridgeLogTarget, "the connection attempt failed",
                      {{"error", std::string(e.what())}});
        }
        // Signed out while the attempt ran: it failed for want of a sign-in, not of a
        // connection, and the loop goes back to waiting for one.
        if (next != Next::again && !has_session(*core)) next = Next::again;
        if (next == Next::offline_wait) set_status(*core, Status::offline);
        if (next != Next::again) co_await reconnect_wait(*core, backoff);
    }
}

}  // namespace

asio::awaitable<void> bridge_loop(std::shared_ptr<Core> core, IncomingHandlers handlers) {
    co_await on_own_strand(loop_body(std::move(core), std::move(handlers)));
}

}  // namespace brisko
