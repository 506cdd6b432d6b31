#include "meetings/watcher.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace brisko {

namespace {

bool older_than(const std::map<std::string, MonoTime>& seen, const std::string& key, MonoTime now,
                std::chrono::nanoseconds limit) {
    auto it = seen.find(key);
    return it == seen.end() || now - it->second > limit;
}

}  // namespace

std::vector<CallApp> order_call_apps(const std::vector<std::string>& names) {
    std::vector<CallApp> apps;
    for (const auto& name : names) {
        if (auto app = meeting_audio::classify_call_app(name)) apps.push_back(std::move(*app));
    }
    std::stable_partition(apps.begin(), apps.end(),
                          [](const CallApp& a) { return a.platform != "meet"; });
    std::vector<CallApp> out;
    for (auto& app : apps) {
        if (!out.empty() && out.back().platform == app.platform && out.back().label == app.label)
            continue;
        out.push_back(std::move(app));
    }
    return out;
}

InputLister pulse_input_lister(std::string server) {
    // One connection for every pass; the lister is copied into each pass's job, so they share it,
    // and the last copy to go (the watcher's, or a job still running) disconnects.
    struct Shared {
        explicit Shared(std::string s) : lister(std::move(s)) {}
        std::mutex mutex;
        meeting_audio::InputProcessLister lister;
    };
    auto shared = std::make_shared<Shared>(std::move(server));
    return [shared]() -> std::optional<std::vector<std::string>> {
        std::lock_guard lock(shared->mutex);
        auto names = meeting_audio::audio_input_process_names(shared->lister);
        // An unreachable server lists nothing: an empty listing counts only when it answers.
        if (names.empty() && !shared->lister.answers()) return std::nullopt;
        return names;
    };
}

std::optional<std::vector<CallApp>> list_audio_input_apps(const InputLister& lister) {
    auto names = lister();
    if (!names) return std::nullopt;
    return order_call_apps(*names);
}

PassOutcome watch_pass(MeetingsData& d, const std::vector<CallApp>& apps, MonoTime now,
                       const WatchLimits& limits) {
    PassOutcome out;
    std::set<std::string> listed;
    for (const auto& app : apps) {
        d.last_seen[app.key] = now;
        listed.insert(app.key);
    }
    std::erase_if(d.dismissed, [&](const std::string& key) { return !listed.contains(key); });
    out.withdraw = d.offer && older_than(d.last_seen, d.offer->key, now, limits.withdraw_after);
    // Only a session recording for a call app; one started by hand, or still starting or
    // already finishing, is never stopped here.
    out.stop = d.session && d.session->app && d.session->phase == SessionPhase::recording &&
               older_than(d.last_seen, d.session->app->key, now, limits.stop_after);
    if (d.settings.auto_offer && !d.session && !d.offer && !d.explainer_request) {
        for (const auto& app : apps) {
            if (!is_dismissed(d.dismissed, app.key)) {
                out.candidate = app;
                break;
            }
        }
    }
    return out;
}

}  // namespace brisko
