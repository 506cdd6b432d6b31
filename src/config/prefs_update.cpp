#include "config/prefs_update.h"

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <utility>

#include "config/prefs.h"
#include "core/async.h"
#include "core/core.h"
#include "core/runtime.h"

namespace brisko {

namespace {

// The record is copied under the save turn, so the last write always holds the last change.
PrefsSaved write_latest(Core& core) {
    std::lock_guard turn(core.prefs_save);
    const Prefs latest = core.prefs.get();
    if (core.prefs_writer) return core.prefs_writer(latest, core.data_dir);
    return save_prefs(latest, core.data_dir);
}

// Takes its arguments by value: it runs after update_prefs has returned.
boost::asio::awaitable<void> save_then(Core& core, bool write, AfterPrefsSaved after,
                                       OneShotSender<PrefsSaved> done) {
    PrefsSaved saved;
    if (write) saved = co_await run_blocking(core, [&core] { return write_latest(core); });
    if (after) after(saved);
    done.send(std::move(saved));
}

}  // namespace

OneShotReceiver<PrefsSaved> update_prefs(Core& core, const PrefsChange& change,
                                         AfterPrefsSaved after) {
    bool write = false;
    {
        auto prefs = core.prefs.lock();
        write = change(*prefs);
    }
    auto [done, saved] = make_oneshot<PrefsSaved>(core.runtime->executor());
    core.runtime->spawn(save_then(core, write, std::move(after), std::move(done)),
                        "saving the settings");
    return std::move(saved);
}

}  // namespace brisko
