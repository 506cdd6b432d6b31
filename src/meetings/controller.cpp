// The controller's short operations: publishing, stopping, starting through the explainer gate,
// and the page commands that run where they are called.
#include "meetings/meetings.h"

#include <algorithm>

#include "config/prefs.h"
#include "config/prefs_update.h"
#include "core/log.h"
#include "core/windows.h"
#include "meetings/log_target.h"

namespace brisko {

namespace {

void close_window(Core& core, const char* label) {
    // Destroyed, not asked to close, so close handlers such as the explainer's do not run.
    if (core.shell) core.shell->destroy_window(label);
}

void show_explainer(const std::shared_ptr<Meetings>& m) {
    if (!m->core().shell) {
        log::warn(kMeetingsLog, "couldn't open the explainer",
                  {{"error", "the app runs without windows (no display)"}});
        return;
    }
    WindowSpec spec = explainer_window_spec();
    // The person closing the explainer declines it; the weak handle keeps the window from
    // holding the controller alive.
    spec.on_close_request = [weak = std::weak_ptr<Meetings>(m)] {
        if (auto held = weak.lock()) on_explainer_answer(held, false);
    };
    m->core().shell->open_window(std::move(spec), [](bool shown) {
        // The shell leaves a window unshown only when it couldn't make its web view.
        if (!shown) {
            log::warn(kMeetingsLog, "couldn't open the explainer",
                      {{"error", "no web view could be made for the explainer window"}});
        }
    });
}

}  // namespace

Meetings::Meetings(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::shared_ptr<Meetings> Meetings::create(std::shared_ptr<Core> core, MeetingSettings settings,
                                           std::optional<std::string> interrupted_note) {
    auto m = std::make_shared<Meetings>(core);
    {
        auto d = m->data.lock();
        d->settings = std::move(settings);
        d->interrupted_note = std::move(interrupted_note);
    }
    core->notes = m;
    return m;
}

// A session still winding down after a sign-out is no longer the person's notes: the tray says
// nothing of it.
bool Meetings::active() const {
    if (!data.lock()->session) return false;
    return has_session(*core_);
}

bool Meetings::finishing() const {
    auto d = data.lock();
    return d->session && d->session->phase == SessionPhase::finishing;
}

void Meetings::sign_out() {
    stop_taking_notes(*this);
    std::map<std::uint64_t, UploaderAtWork> uploaders;
    {
        auto d = data.lock();
        d->offer.reset();
        d->start_after_finish.reset();
        d->org_id.reset();
        d->settings = default_meeting_settings();
        d->left_open.clear();
        uploaders = std::exchange(d->uploader_stops, {});
    }
    // The speech they hold belongs to the sign-in that just ended: none of it may go out under
    // the next one, so their spools go now rather than after hours of retrying.
    for (auto& [id, uploader] : uploaders) uploader.stop();
}

void Meetings::start_by_hand() { start_taking_notes(shared_from_this(), std::nullopt); }

void Meetings::stop() { stop_notes_by_person(*this); }

MeetingState Meetings::meeting_state() { return meeting_snapshot(*this); }

MeetingState Meetings::meeting_start() {
    start_taking_notes(shared_from_this(), std::nullopt);
    return meeting_snapshot(*this);
}

void Meetings::meeting_stop() { stop_notes_by_person(*this); }

MeetingState Meetings::meeting_dismiss_note() {
    data.lock()->interrupted_note.reset();
    emit_meeting_changed(*this);
    return meeting_snapshot(*this);
}

void Meetings::meeting_offer_answer(bool accept) {
    std::optional<CallApp> offer;
    {
        auto d = data.lock();
        offer = std::exchange(d->offer, std::nullopt);
        if (offer && !accept) d->dismissed.insert(offer->key);
    }
    close_window(core(), kOfferWindow);
    if (offer && accept) {
        start_taking_notes(shared_from_this(), std::move(offer));
    } else {
        emit_meeting_changed(*this);
    }
}

void Meetings::meeting_explainer_answer(bool go) { on_explainer_answer(shared_from_this(), go); }

void emit_meeting_changed(Meetings& m) {
    Core& core = m.core();
    if (!core.shell) return;
    try {
        core.shell->emit("meeting-changed", meeting_state_json(meeting_snapshot(m)));
    } catch (const std::exception&) {
        // Dropped: the pages catch up with the next change, and the tray below still follows.
    }
    core.shell->refresh_tray();
}

bool is_taking_notes(Meetings& m) { return m.data.lock()->session.has_value(); }

bool is_finishing(Meetings& m) { return m.finishing(); }

void stop_taking_notes(Meetings& m) {
    auto d = m.data.lock();
    if (d->session) d->session->stop->notify_one();
}

void stop_notes_by_person(Meetings& m) {
    {
        auto d = m.data.lock();
        if (d->session) {
            if (d->session->app) {
                d->dismissed.insert(d->session->app->key);
            } else if (!d->last_seen.empty()) {
                // The apps of the watcher's latest pass: those it saw most recently.
                MonoTime latest = MonoTime::min();
                for (const auto& [key, seen] : d->last_seen) latest = std::max(latest, seen);
                for (const auto& [key, seen] : d->last_seen)
                    if (seen == latest) d->dismissed.insert(key);
            }
        }
    }
    // A dismissal leaves the set at the first pass that no longer lists its app.
    stop_taking_notes(m);
}

bool is_dismissed(const std::set<std::string>& dismissed, const std::string& key) {
    return dismissed.contains(key);
}

void start_taking_notes(const std::shared_ptr<Meetings>& m, StartRequest request) {
    Core& core = m->core();
    if (!has_session(core)) return;
    const bool seen = core.prefs.lock()->meeting_explainer_seen;
    bool after_finish = false;
    {
        auto d = m->data.lock();
        if (d->session) {
            // A session that is only finishing need not hold new notes back: it hands what it
            // still uploads to the background flush and goes, and this start follows it.
            if (!seen || d->session->phase != SessionPhase::finishing) return;
            d->start_after_finish = std::move(request);
            d->session->hand_off->notify_one();
            after_finish = true;
        }
        d->offer.reset();
        d->error.reset();
        if (!seen) d->explainer_request = request;
    }
    close_window(core, kOfferWindow);
    if (after_finish) {
        emit_meeting_changed(*m);
        return;
    }
    if (seen) {
        // The session publishes its own start. A controller without a runner (set-up installs
        // one) has nothing to start.
        if (m->runner) m->runner->start(m, std::move(request));
        return;
    }
    show_explainer(m);
    emit_meeting_changed(*m);
}

void start_after_finish(const std::shared_ptr<Meetings>& m) {
    std::optional<StartRequest> waiting;
    {
        auto d = m->data.lock();
        if (d->session) return;
        waiting = std::exchange(d->start_after_finish, std::nullopt);
    }
    if (!waiting || !has_session(m->core())) return;
    if (m->runner) m->runner->start(m, std::move(*waiting));
}

void on_explainer_answer(const std::shared_ptr<Meetings>& m, bool go) {
    std::optional<StartRequest> waiting = std::exchange(m->data.lock()->explainer_request, {});
    Core& core = m->core();
    close_window(core, kExplainerWindow);
    if (go) {
        // A failed write still lets the start go ahead; the gate then shows again next run.
        (void)update_prefs(core, [](Prefs& prefs) {
            prefs.meeting_explainer_seen = true;
            return true;
        });
        if (waiting) {
            start_taking_notes(m, std::move(*waiting));
            return;
        }
    }
    emit_meeting_changed(*m);
}

}  // namespace brisko
