// The call watcher's task: a 2 s tick, the listing on the blocking pool, then one pass.
#include "meetings/tasks.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.h"
#include "core/log.h"
#include "core/program_timer.h"
#include "core/windows.h"
#include "meetings/watcher.h"

namespace brisko {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kTick = 2s;
constexpr std::chrono::seconds kWithdrawAfter = 10s;
constexpr std::chrono::seconds kStopAfter = 60s;

// Built outside the coroutine (g++ 12 rule, README). A listing that throws fails the task: the
// pass is skipped, since it says nothing of whether the sound server answered.
std::function<std::optional<std::vector<CallApp>>()> listing_job(InputLister lister) {
    return [lister = std::move(lister)]() -> std::optional<std::vector<CallApp>> {
        return list_audio_input_apps(lister);
    };
}

// Acts on what a pass decided, with the meetings lock released.
void act(Meetings& m, PassOutcome outcome) {
    Core& core = m.core();
    if (outcome.withdraw) {
        m.data.lock()->offer.reset();
        if (core.shell) core.shell->destroy_window(kOfferWindow);
        emit_meeting_changed(m);
    }
    if (outcome.stop) {
        log::info("brisko_desktop_lib::meetings",
                  "the call app let go of the mic a minute ago; stopping notes");
        stop_taking_notes(m);
    }
    if (outcome.candidate) {
        {
            // The lock was let go since the pass chose it: check again before offering.
            auto d = m.data.lock();
            if (d->session || d->offer || d->explainer_request ||
                is_dismissed(d->dismissed, outcome.candidate->key))
                return;
            d->offer = outcome.candidate;
        }
        if (core.shell) core.shell->open_window(offer_window_spec());
        emit_meeting_changed(m);
    }
}

}  // namespace

asio::awaitable<void> watch_calls(std::shared_ptr<Meetings> m) {
    Core& core = m->core();
    const InputLister lister = m->lister ? m->lister : pulse_input_lister();
    const WatchLimits limits{core.scaled(kWithdrawAfter), core.scaled(kStopAfter)};
    ProgramTimer timer(co_await asio::this_coro::executor);
    // Ticks keep their schedule: a pass that overruns is followed by the missed ones at once.
    auto next = ProgramClock::now();
    while (true) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next += core.scaled(kTick);
        if (!has_session(core)) continue;
        std::optional<std::vector<CallApp>> apps;
        try {
            apps = co_await run_blocking(core, listing_job(lister));
        } catch (const std::exception& e) {
            // The listing task itself failed: this pass is skipped and nothing changes.
            log::write(log::Level::Debug, "brisko_desktop_lib::meetings",
                       "couldn't list the apps using the microphone",
                       {{"error", std::string(e.what())}});
            continue;
        }
        PassOutcome outcome;
        bool detection_changed = false;
        {
            auto d = m->data.lock();
            detection_changed = d->detection != apps.has_value();
            d->detection = apps.has_value();
            // An unanswered listing sees no apps, so offers and calls run out their time limits.
            outcome =
                watch_pass(*d, apps.value_or(std::vector<CallApp>{}), ProgramClock::now(), limits);
        }
        m->watcher_passes.fetch_add(1);
        if (detection_changed) emit_meeting_changed(*m);
        act(*m, std::move(outcome));
    }
}

}  // namespace brisko
