// The end of a meeting at the service, and the offline flush.
#include "meetings/session.h"

#include <boost/asio/use_awaitable.hpp>

#include "core/async.h"
#include "core/log.h"
#include "core/windows.h"

// A false alarm once these coroutines are inlined into each other, turned off for this file
// alone (g++ 12 rule, README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brisko {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "brisko_desktop_lib::meetings";
constexpr std::chrono::seconds kFlushLimit = 21'600s;  // six hours
// After a cancel the uploader ends at its next wait; an upload already on the wire may take up
// to its call limit to notice.
constexpr std::chrono::seconds kCancelLimit = 120s;
constexpr std::string_view kOfflinePrefix = "You seem to be offline";

NoticeDetails brisko_notice(std::string text) {
    return NoticeDetails{"Brisko", "brisko", std::move(text)};
}

// True when the task ended within the limit.
asio::awaitable<bool> wait_for_task(TaskHandle& task, std::chrono::nanoseconds limit) {
    co_return co_await on_own_strand(ended_within(task.done, limit));
}

}  // namespace

std::int64_t now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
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
                                  std::string label, bool live, std::optional<SignInMark> sign_in) {
    Core& core = m->core();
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
    if (core.shell) {
        core.shell->show_notice(
            brisko_notice(live ? "Writing your notes… they'll open in Brisko"
                               : "Back online: writing the notes from your earlier call"));
        core.shell->schedule_notice_hide();
        if (live) core.shell->show_agent_home("/meetings/" + meeting.to_string());
    }
}

asio::awaitable<void> flush_offline_meeting(std::shared_ptr<Meetings> m, TaskHandle uploader,
                                            Uuid org, Uuid meeting, std::string label,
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
    co_await end_meeting(std::move(m), org, meeting, std::move(label), false, mark);
}

}  // namespace brisko
