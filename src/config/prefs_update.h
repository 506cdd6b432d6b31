// Changing the person's preferences while the app runs: the change in memory at once, the write
// to prefs.json after it, away from the thread that asked.
#pragma once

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
OneShotReceiver<PrefsSaved> update_prefs(Core& core, const PrefsChange& change,
                                         AfterPrefsSaved after = {});

}  // namespace brisko
