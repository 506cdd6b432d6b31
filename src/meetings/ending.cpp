// The end of a meeting at the service, the offline flush, and the end of the meetings a sign-out
// leaves behind.
#include "meetings/session.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.h"
#include "core/log.h"
#include "core/program_timer.h"
#include "core/windows.h"

// A false alarm once these coroutines are inlined into each other, turned off for this file
// alone (g++ 12 rule, README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "brisko_desktop_lib::meetings";
constexpr std::chrono::seconds kFlushLimit = 21'600s;  // six hours
// After a cancel the uploader ends at its next wait; an upload already on the wire may take up
// to its call limit to notice.
constexpr std::chrono::seconds kCancelLimit = 120s;
constexpr std::string_view kOfflinePrefix = "You seem to be offline";
// How long a sign-out waits for the service to end the meetings it leaves; the person's
// sign-out must not hang on an outage.
constexpr std::chrono::seconds kSignOutEndLimit = 5s;

struct OpenMeeting {
    Uuid org;
    Uuid meeting;
    bool operator==(const OpenMeeting&) const = default;
};

// The meetings still at work: the running session's (also while its devices open, before its
// uploader is listed) and those of the flushes still waiting, each once.
std::vector<OpenMeeting> meetings_at_work(Meetings& m) {
    std::vector<OpenMeeting> out;
    auto add = [&out](const OpenMeeting& open) {
        if (std::ranges::find(out, open) == out.end()) out.push_back(open);
    };
    auto d = m.data.lock();
    if (d->session && d->session->created)
        add({d->session->created->first, d->session->created->second});
    for (const auto& [id, uploader] : d->uploader_stops) add({uploader.org, uploader.meeting});
    return out;
}

asio::awaitable<void> end_each(std::shared_ptr<Meetings> m, std::vector<OpenMeeting> meetings,
                               SignInMark sign_in) {
    for (const auto& open : meetings) {
        net::HttpRequest req;
        req.method = "POST";
        req.url = org_url(m->core(), open.org, "/meetings/" + open.meeting.to_string() + "/end");
        auto ended = co_await send_authorized(m->core_ptr(), std::move(req), sign_in);
        if (ended) {
            log::info(kTarget, "ended the meeting before signing out",
                      {{"meeting", open.meeting.to_string()}});
        } else {
            log::warn(kTarget, "couldn't end the meeting before signing out",
                      {{"meeting", open.meeting.to_string()},
                       {"error", api_error_display(ended.error())}});
        }
    }
}

NoticeDetails brisko_notice(std::string text) {
    return NoticeDetails{"Brisko", "brisko", std::move(text)};
}

// True when the task ended within the limit.
asio::awaitable<bool> wait_for_task(TaskHandle& task, std::chrono::nanoseconds limit) {
    co_return co_await on_own_strand(ended_within(task.done, limit));
}

// A race of the ends against the limit; on a strand of its own (on_own_strand).
asio::awaitable<void> ended_in_time(std::shared_ptr<Meetings> m, std::vector<OpenMeeting> meetings,
                                    SignInMark sign_in) {
    ProgramTimer limit(co_await asio::this_coro::executor, m->core().scaled(kSignOutEndLimit));
    auto ended = co_await (end_each(m, std::move(meetings), sign_in) ||
                           limit.async_wait(asio::use_awaitable));
    if (ended.index() == 1) {
        log::warn(kTarget, "couldn't end the meeting before signing out",
                  {{"error", "the service didn't answer in time"}});
    }
}

}  // namespace

SyncAwaitable<void> Meetings::end_meetings_before_sign_out() {
    auto meetings = meetings_at_work(*this);
    if (meetings.empty()) co_return;
    // The sign-in the meetings belong to, still there: the tokens go only after this.
    const SignInMark sign_in = current_sign_in(core());
    co_await on_own_strand(ended_in_time(shared_from_this(), std::move(meetings), sign_in));
}

void close_window(Core& core, const std::string& label) {
    // Destroyed, not asked to close, so close handlers such as the explainer's do not run.
    if (core.shell) core.shell->destroy_window(label);
}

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
    if (!signed_out_since(core, mark)) {
        ended = co_await send_authorized(m->core_ptr(), std::move(req), mark);
    }
    if (signed_out_since(core, mark)) {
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
        log::info(kTarget, "uploads didn't get through in six hours; giving up on them");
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
