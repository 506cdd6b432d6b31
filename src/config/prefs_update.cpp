#include "config/prefs_update.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "config/prefs.h"
#include "core/core.h"
#include "core/log.h"
#include "core/runtime.h"

namespace brisko {

namespace {

constexpr const char* kConfigLog = "brisko_desktop_lib::config";

// A change waiting for a write that holds it, with what follows that write.
struct Waiting {
    AfterPrefsSaved after;
    OneShotSender<PrefsSaved> done;
};

}  // namespace

// The one writer of prefs.json: at most one write on the blocking pool at a time, each of the
// record as it stands when the write begins, so however many changes queue up while the disk
// stalls they take one pool thread and the next write holds them all.
struct PrefsSaving {
    std::mutex mutex;
    bool writing = false;
    // Told each time the writer has no more to write (`writing` turned false).
    std::condition_variable saved;
    // Changes made since the running write copied the record (or since the last write).
    std::vector<Waiting> waiting;
    // What follows each write runs here, one write's changes after the last's, in order.
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> after;
};

namespace {

PrefsSaved write_record(Core& core, const Prefs& record) {
    try {
        if (core.prefs_writer) return core.prefs_writer(record, core.data_dir);
        return write_prefs(record, core.data_dir);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

void hand_over(PrefsSaving& saving, std::vector<Waiting> changes, PrefsSaved saved) {
    boost::asio::post(*saving.after, [changes = std::move(changes), saved]() mutable {
        for (Waiting& change : changes) {
            if (change.after) change.after(saved);
            change.done.send(saved);
        }
    });
}

// Runs on the blocking pool until no change waits for a write.
void write_until_saved(Core& core, PrefsSaving& saving) {
    std::vector<Waiting> held;  // changes the next write holds
    for (;;) {
        {
            std::lock_guard lock(saving.mutex);
            for (Waiting& change : saving.waiting) held.push_back(std::move(change));
            saving.waiting.clear();
        }
        // Copied after taking the changes, so it holds every one of them.
        const PrefsSaved saved = write_record(core, core.prefs.get());
        {
            std::lock_guard lock(saving.mutex);
            // A failure that a later write can still mend is not told: the next write holds these
            // changes too, and its outcome is theirs. So a disk that fails is shown once, for the
            // latest change.
            if (!saved && !saving.waiting.empty()) continue;
        }
        if (!saved) {
            log::warn(kConfigLog,
                      "couldn't save the settings; the change holds only until Brisko restarts",
                      {{"error", saved.error()}});
        }
        hand_over(saving, std::exchange(held, {}), saved);
        std::lock_guard lock(saving.mutex);
        if (saving.waiting.empty()) {
            saving.writing = false;
            saving.saved.notify_all();
            return;
        }
    }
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
    PrefsSaving& saving = core.prefs_saving.get();
    std::lock_guard lock(saving.mutex);
    if (!saving.after) saving.after.emplace(boost::asio::make_strand(core.runtime->executor()));
    if (!write) {
        std::vector<Waiting> nothing;
        nothing.push_back({std::move(after), std::move(done)});
        hand_over(saving, std::move(nothing), PrefsSaved{});
        return std::move(saved);
    }
    saving.waiting.push_back({std::move(after), std::move(done)});
    if (!saving.writing) {
        saving.writing = true;
        boost::asio::post(core.runtime->blocking_pool(),
                          [&core, &saving] { write_until_saved(core, saving); });
    }
    return std::move(saved);
}

bool save_prefs_before_quit(Core& core, std::chrono::nanoseconds limit) {
    PrefsSaving& saving = core.prefs_saving.get();
    std::unique_lock lock(saving.mutex);
    if (!saving.writing) return true;
    log::info(kConfigLog, "waiting for the settings to be saved before quitting");
    if (saving.saved.wait_for(lock, limit, [&] { return !saving.writing; })) return true;
    log::warn(
        kConfigLog,
        "quitting before the settings were saved: the disk didn't finish writing them in "
        "time, so the last change may be lost",
        {{"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()}});
    return false;
}

}  // namespace brisko
