// Changing the person's preferences while the app runs: the change in memory at once, the write
// to prefs.json after it, away from the thread that asked.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "core/oneshot.h"
#include "core/types.h"

namespace brisko {

struct Core;

// A change to the record, made under Core.prefs; false when nothing changed that needs writing.
using PrefsChange = std::function<bool(Prefs&)>;
// How the write went; success when nothing was written.
using PrefsSaved = std::expected<void, std::string>;
// What follows the write (sending the folders, publishing the state, answering a page), with how
// it went. Runs on the runtime, holding no Core lock.
using AfterPrefsSaved = std::function<void(const PrefsSaved&)>;

// Makes `change` to Core.prefs under its lock and returns with the change in force. The whole
// record is then written by the one writer on the blocking pool: one write at a time, each of the
// record as it stands when it begins, so a slow disk holds up neither the windows nor a runtime
// worker, changes queued behind a stalled write take no pool thread of their own (the next write
// holds them all), and a later change is never overwritten by an earlier one. `after` runs once a
// write holding the change has ended, with its outcome (a failure that a later write can still
// mend goes unreported: the later write's outcome is the change's); the receiver answers after
// that. Callers that must not go on before the file is written await it; the windows' thread
// drops it. Hold no Core lock when calling.
// `after` waits inside the core until its write has ended, so it must not own the core (hold it
// weakly): a write that never ran, since the runtime stopped first, would keep the core for
// ever. The core outlives its runtime's work (the program's runtime runs to the end of the process;
// a test stops its runtime before it lets its core go), so the write itself needs no hold on it.
OneShotReceiver<PrefsSaved> update_prefs(Core& core, const PrefsChange& change,
                                         AfterPrefsSaved after = {});

// At quit: waits until prefs.json holds every change made so far, so a change made just before
// (a grant removed) is not back at the next start; at once when no write is due. A disk that
// stalls holds the quit for `limit` at most; then it says so in the log and returns false.
// Blocks: the writes run on the blocking pool, which must still run.
bool save_prefs_before_quit(Core& core, std::chrono::nanoseconds limit);

}  // namespace brisko
