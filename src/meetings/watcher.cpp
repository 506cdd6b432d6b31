#include "meetings/watcher.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace brisko {

namespace {

// A stuck sound server is given up on after this long.
constexpr auto kServerLimit = std::chrono::seconds(5);

// Whether the sound server accepts a client. The recorder listing reads an unreachable server as
// "no recorders", so an empty listing is checked with this before it counts as an answer.
bool sound_server_answers(const std::string& server) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Brisko call watcher");
    bool ready = false;
    if (context && pa_context_connect(context, server.empty() ? nullptr : server.c_str(),
                                      PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + kServerLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0)
                break;
        }
    }
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return ready;
}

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
    return [server = std::move(server)]() -> std::optional<std::vector<std::string>> {
        auto names = meeting_audio::audio_input_process_names(server);
        if (names.empty() && !sound_server_answers(server)) return std::nullopt;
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
