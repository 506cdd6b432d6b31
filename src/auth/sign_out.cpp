// Sign-out: forget the session locally at once, let the device session close, then tell the
// provider.
#include "auth/session.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "auth/token_store.h"
#include "config/prefs.h"
#include "config/prefs_update.h"
#include "core/async.h"
#include "core/core.h"
#include "core/notes_hooks.h"
#include "core/program_timer.h"
#include "core/runtime.h"
#include "core/windows.h"
#include "net/form.h"
#include "net/http_client.h"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kLogoutLimit = 10s;
// How long the device session may take to close before the provider is told anyway.
constexpr std::chrono::seconds kSessionCloseLimit = 5s;

// Takes the kept sign-in out of Core and its store in one step, so a refresh that finishes
// meanwhile can't put it back. Built outside any coroutine, so the lambda holds its own copy
// (g++ 12 rule, README).
std::function<std::optional<std::string>()> forget_tokens_job(std::shared_ptr<Core> core) {
    return [core = std::move(core)] {
        std::lock_guard g(core->session_store);
        auto taken = std::exchange(*core->refresh_token.lock(), std::nullopt);
        core->sign_outs.fetch_add(1, std::memory_order_acq_rel);
        core->token_set.set(std::nullopt);
        if (core->token_store)
            (void)core->token_store->remove();  // nothing there, or an error: ignored
        return taken;
    };
}

// Writes the settings at sign-out; a revoked laptop forgets its registration too. Outside the
// coroutine (g++ 12 rule, README).
OneShotReceiver<PrefsSaved> forget_device(Core& core, Status final_status) {
    return update_prefs(core, [final_status](Prefs& prefs) {
        if (final_status == Status::revoked) {
            prefs.device_id.reset();
            prefs.device_person.reset();
        }
        return true;
    });
}

// Everything that ends the session on this laptop, before the provider is asked: from here on no
// agent request is served and the person counts as signed out.
asio::awaitable<void> forget_locally(Core& core, Status final_status) {
    core.identity.set(std::nullopt);
    if (core.notes) core.notes->sign_out();
    auto written = forget_device(core, final_status);
    (void)co_await written.receive();
    core.bridge_reset.notify_waiters();
    set_status(core, final_status);
    // A connection loop waiting out its back-off goes back to waiting for a sign-in now; the
    // wake-up is kept for a loop that is busy elsewhere.
    core.wake_bridge.notify_one();
    if (core.shell) core.shell->destroy_window(kMainWindow);
}

net::HttpRequest logout_request(const Core& core, const std::string& refresh_token) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = core.config.oidc_issuer + "/protocol/openid-connect/logout";
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body =
        net::form_encode({{"client_id", core.config.client_id}, {"refresh_token", refresh_token}});
    req.timeout = scaled_limit(core, kLogoutLimit);
    return req;
}

// Waits, up to `limit`, until no device session is open. A session woken by the sign-out closes
// its socket and says so; checking again every few milliseconds covers a close that came
// between the check and the wait.
asio::awaitable<void> device_sessions_closed(Core& core, std::chrono::milliseconds limit) {
    const auto deadline = ProgramClock::now() + limit;
    auto ex = co_await asio::this_coro::executor;
    while (core.device_sessions.load() > 0) {
        const auto now = ProgramClock::now();
        if (now >= deadline) co_return;
        ProgramTimer tick(ex, std::min<ProgramClock::duration>(deadline - now, 20ms));
        co_await (core.device_session_closed.wait() || tick.async_wait(asio::use_awaitable));
    }
}

}  // namespace

asio::awaitable<void> perform_sign_out(std::shared_ptr<Core> core, Status final_status,
                                       bool tell_provider) {
    // The speech of the running meetings is deleted with the sign-in; the meetings themselves are
    // ended under it first, or the service would show them recording for ever.
    if (core->notes) co_await core->notes->end_meetings_before_sign_out();
    auto job = forget_tokens_job(core);
    std::optional<std::string> taken = co_await run_blocking(*core, std::move(job));
    co_await forget_locally(*core, final_status);
    // The service hears the laptop leave before the provider ends the sign-in it came with.
    co_await device_sessions_closed(*core, scaled_limit(*core, kSessionCloseLimit));

    // The provider's answer changes nothing here, so it is awaited last and under a time limit.
    if (tell_provider && taken && core->http) {
        auto answer = co_await core->http->send(logout_request(*core, *taken));
        (void)answer;
    }
}

}  // namespace brisko
