// The end of a meeting at the service, the offline flush, and the end of the meetings a sign-out
// leaves behind.
#include "meetings/session.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.h"
#include "core/log.h"
#include "core/program_timer.h"
#include "core/wake.h"
#include "core/windows.h"
#include "meetings/log_target.h"

// A false alarm once these coroutines are inlined into each other, turned off for this file
// alone (g++ 12 rule, README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kFlushLimit = 21'600s;  // six hours
// After a cancel the uploader ends at its next wait; an upload already on the wire may take up
// to its call limit to notice.
constexpr std::chrono::seconds kCancelLimit = 120s;
constexpr std::string_view kOfflinePrefix = "You seem to be offline";
// How long a sign-out waits for the service to end the meetings it leaves; the person's
// sign-out must not hang on an outage.
constexpr std::chrono::seconds kSignOutEndLimit = 5s;

struct EndCall {
    Uuid org;
    Uuid meeting;
    bool operator==(const EndCall&) const = default;
};

bool listed(const std::vector<OpenMeeting>& open, const Uuid& meeting) {
    return std::ranges::any_of(open, [&](const OpenMeeting& o) { return o.meeting == meeting; });
}

// The meetings of `sign_in` nobody has claimed yet, claimed for the sign-out, and those of the
// passage uploaders at work not on the list, each once (`done`: those ended before).
std::vector<EndCall> claim_for_sign_out(MeetingsData& d, SignInMark sign_in,
                                        const std::vector<EndCall>& done) {
    std::vector<EndCall> out;
    auto add = [&](const EndCall& call) {
        if (std::ranges::find(out, call) == out.end() &&
            std::ranges::find(done, call) == done.end())
            out.push_back(call);
    };
    for (auto& open : d.open_meetings) {
        if (open.sign_in != sign_in || open.claim != OpenMeeting::Claim::none) continue;
        open.claim = OpenMeeting::Claim::sign_out;
        add({open.org, open.meeting});
    }
    for (const auto& [id, uploader] : d.uploader_stops)
        if (!listed(d.open_meetings, uploader.meeting)) add({uploader.org, uploader.meeting});
    return out;
}

asio::awaitable<void> end_each(const std::shared_ptr<Meetings>& m,
                               const std::vector<EndCall>& calls, SignInMark sign_in,
                               const StopSignal& stop) {
    for (const auto& open : calls) {
        if (stop.requested()) co_return;
        net::HttpRequest req;
        req.method = "POST";
        req.url = org_url(m->core(), open.org, "/meetings/" + open.meeting.to_string() + "/end");
        auto ended = co_await send_authorized(m->core_ptr(), std::move(req), sign_in);
        if (ended) {
            log::info(kMeetingsLog, "ended the meeting before signing out",
                      {{"meeting", open.meeting.to_string()}});
        } else {
            log::warn(kMeetingsLog, "couldn't end the meeting before signing out",
                      {{"meeting", open.meeting.to_string()},
                       {"error", api_error_display(ended.error())}});
        }
    }
}

// Ends the meetings of `sign_in`, also those whose creation is answered meanwhile, until none is
// left or being created, or the stop.
asio::awaitable<void> end_for_sign_out(std::shared_ptr<Meetings> m, SignInMark sign_in,
                                       std::shared_ptr<StopSignal> stop) {
    std::vector<EndCall> done;
    while (!stop->requested()) {
        std::vector<EndCall> calls;
        bool creating = false;
        {
            auto d = m->data.lock();
            calls = claim_for_sign_out(*d, sign_in, done);
            creating = d->creating > 0;
        }
        if (calls.empty()) {
            if (!creating) co_return;
            co_await (m->creations_answered.wait() || stop->wake.wait());
            continue;
        }
        co_await end_each(m, calls, sign_in, *stop);
        done.insert(done.end(), calls.begin(), calls.end());
    }
}

NoticeDetails brisko_notice(std::string text) {
    return NoticeDetails{"Brisko", "brisko", std::move(text), true};
}

// True when the task ended within the limit.
asio::awaitable<bool> wait_for_task(TaskHandle& task, std::chrono::nanoseconds limit) {
    co_return co_await on_own_strand(ended_within(task.done, limit));
}

}  // namespace

SyncAwaitable<void> Meetings::end_meetings_before_sign_out() {
    // The sign-in the meetings belong to, still there: the tokens go only after this.
    const SignInMark sign_in = current_sign_in(core());
    {
        auto d = data.lock();
        // From now on no meeting is created for it; one whose creation is under way is ended
        // once it is answered.
        d->signing_out = sign_in;
        if (d->open_meetings.empty() && d->uploader_stops.empty() && d->creating == 0) co_return;
    }
    auto strand = asio::make_strand(core().runtime->executor());
    auto stop = std::make_shared<StopSignal>(strand);
    auto ends = spawn_joinable(strand, end_for_sign_out(shared_from_this(), sign_in, stop),
                               "end_meetings_before_sign_out");
    const bool in_time =
        co_await on_own_strand(ended_within(ends, core().scaled(kSignOutEndLimit)));
    if (!in_time) {
        // The ends stop at their next call; the one under way runs out on its own.
        stop->request();
        log::warn(kMeetingsLog, "couldn't end the meeting before signing out",
                  {{"error", "the service didn't answer in time"}});
    }
}

bool begin_meeting_creation(Meetings& m, SignInMark sign_in) {
    auto d = m.data.lock();
    if (d->signing_out == sign_in) return false;
    ++d->creating;
    return true;
}

void meeting_creation_answered(Meetings& m, std::optional<OpenMeeting> created) {
    {
        auto d = m.data.lock();
        if (d->creating > 0) --d->creating;
        if (created) d->open_meetings.push_back(*created);
    }
    m.creations_answered.notify_one();
}

bool claim_meeting_end(Meetings& m, const Uuid& meeting) {
    auto d = m.data.lock();
    for (auto& open : d->open_meetings) {
        if (open.meeting != meeting) continue;
        if (open.claim == OpenMeeting::Claim::sign_out) return false;
        open.claim = OpenMeeting::Claim::own;
    }
    return true;
}

void forget_open_meeting(Meetings& m, const Uuid& meeting) {
    auto d = m.data.lock();
    std::erase_if(d->open_meetings, [&](const OpenMeeting& o) { return o.meeting == meeting; });
}

bool another_meeting_runs(const MeetingsData& d, const Uuid& meeting) {
    return d.session && d.session->meeting_id != meeting;
}

void close_window(Core& core, const std::string& label) {
    // Destroyed, not asked to close, so close handlers such as the explainer's do not run.
    if (core.shell) core.shell->destroy_window(label);
}

namespace {
// A sign-out of `sign_in` is ending its meetings, or has ended them.
bool signing_out(Meetings& m, SignInMark sign_in) { return m.data.lock()->signing_out == sign_in; }
}  // namespace

// After a sign-out the meeting's session only goes away: the end is not sent (there is no
// sign-in of its own to send it under), and the signed-out person is shown nothing of it.
void forget_signed_out_meeting(Meetings& m, const Uuid& meeting, bool live) {
    {
        auto d = m.data.lock();
        if (d->session && d->session->meeting_id == meeting) {
            d->session.reset();
            d->levels = {};
        }
    }
    if (live) close_window(m.core(), kHudWindow);
    emit_meeting_changed(m);
}

asio::awaitable<void> end_meeting(std::shared_ptr<Meetings> m, Uuid org, Uuid meeting,
                                  std::string label, EndedBy by,
                                  std::optional<SignInMark> sign_in) {
    Core& core = m->core();
    const bool live = by == EndedBy::session;
    const SignInMark mark = sign_in.value_or(current_sign_in(core));
    net::HttpRequest req;
    req.method = "POST";
    req.url = org_url(core, org, "/meetings/" + meeting.to_string() + "/end");
    std::expected<nlohmann::json, ApiError> ended = std::unexpected(ApiError::refused(""));
    // A sign-out that ended it already leaves nothing to send or show: one end per meeting.
    const bool own = claim_meeting_end(*m, meeting);
    if (own && !signed_out_since(core, mark)) {
        ended = co_await send_authorized(m->core_ptr(), std::move(req), mark);
    }
    forget_open_meeting(*m, meeting);
    // Mid sign-out too: the notice and the notes would come up for a person who is leaving.
    if (!own || signing_out(*m, mark) || signed_out_since(core, mark)) {
        forget_signed_out_meeting(*m, meeting, live);
        co_return;
    }
    {
        auto d = m->data.lock();
        // A newer meeting's session (one started while a flush waited) is not this one's.
        if (d->session && d->session->meeting_id == meeting) {
            d->session.reset();
            d->levels = {};
        }
        d->last = LastMeeting{meeting, label, core.clock->now_ms()};
        if (!ended) d->error = "Notes may be incomplete: " + api_error_display(ended.error());
    }
    if (live) close_window(core, kHudWindow);
    emit_meeting_changed(*m);
    if (core.shell && by != EndedBy::hand_over) {
        core.shell->show_notice(
            brisko_notice(live ? "Writing your notes… they'll open in Brisko"
                               : "Back online: writing the notes from your earlier call"));
        core.shell->schedule_notice_hide();
        if (live) core.shell->show_agent_home("/meetings/" + meeting.to_string());
    }
}

asio::awaitable<void> flush_offline_meeting(std::shared_ptr<Meetings> m, TaskHandle uploader,
                                            Uuid org, Uuid meeting, std::string label, EndedBy by,
                                            std::optional<SignInMark> sign_in) {
    Core& core = m->core();
    const SignInMark mark = sign_in.value_or(current_sign_in(core));
    // A sign-out stops the uploader (its spool goes with it), so this wait ends then too.
    const bool finished = co_await wait_for_task(uploader, core.scaled(kFlushLimit));
    if (!finished) {
        log::info(kMeetingsLog, "uploads didn't get through in six hours; giving up on them");
        if (uploader.request_cancel) uploader.request_cancel();
        // The spool goes with the task; waiting for it means no sealed file outlives the end.
        co_await wait_for_task(uploader, core.scaled(kCancelLimit));
    }
    {
        auto d = m->data.lock();
        // Only the offline text is this flush's own; a newer error stays for the person. After a
        // sign-out the text goes without a word: it was the signed-out person's.
        if (d->error && d->error->starts_with(kOfflinePrefix)) {
            if (finished || signed_out_since(core, mark)) {
                d->error.reset();
            } else {
                d->error =
                    "Some speech from your last call couldn't be uploaded, so its notes may be "
                    "incomplete. The waiting audio was deleted.";
            }
        }
    }
    co_await end_meeting(std::move(m), org, meeting, std::move(label), by, mark);
}

}  // namespace brisko
