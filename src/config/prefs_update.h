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
// record is then written on the blocking pool, one write at a time and always the record as it
// stands at that write, so a slow disk holds up neither the windows nor a runtime worker, and a
// later change is never overwritten by an earlier one. `after` runs once the write has ended;
// the receiver answers after that. Callers that must not go on before the file is written await
// it; the windows' thread drops it. Hold no Core lock when calling.
OneShotReceiver<PrefsSaved> update_prefs(Core& core, const PrefsChange& change,
                                         AfterPrefsSaved after = {});

}  // namespace brisko
