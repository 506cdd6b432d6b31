// The call watcher's decisions, apart from its timer and the sound server, so they can be
// driven pass by pass.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "meetings/meetings.h"

namespace brisko {

// Classifies the names in the sound server's order, puts browser calls after every other app
// (stably) and drops an app that repeats the platform and label of the one before it.
std::vector<CallApp> order_call_apps(const std::vector<std::string>& names);

// The names of the processes recording from the sound server (`server` empty: the default).
InputLister pulse_input_lister(std::string server = {});

// The call apps holding audio input now, through the lister; nullopt when the sound server did
// not answer. Blocks.
std::optional<std::vector<CallApp>> list_audio_input_apps(const InputLister& lister);

struct WatchLimits {
    std::chrono::nanoseconds withdraw_after;  // 10 s, scaled
    std::chrono::nanoseconds stop_after;      // 60 s, scaled
};

struct PassOutcome {
    bool withdraw = false;
    bool stop = false;
    std::optional<CallApp> candidate;
};

// One pass over the data, under the meetings lock: records who was seen, forgets dismissals of
// apps no longer listed, and says what to do once the lock is released.
PassOutcome watch_pass(MeetingsData& d, const std::vector<CallApp>& apps, MonoTime now,
                       const WatchLimits& limits);

}  // namespace brisko
