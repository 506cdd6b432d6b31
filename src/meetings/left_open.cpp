// Meetings a killed run left open at the service. The spool folder of each is named by its
// meeting, and set-up found the folders at this start; without the end call the service would
// keep showing those meetings as recording. Only the end call is made: the person was already
// told of the interrupted call, so its result is only logged.
#include "meetings/tasks.h"

#include <boost/asio/use_awaitable.hpp>

#include "auth/session.h"
#include "core/async.h"
#include "core/log.h"
#include "meetings/api.h"
#include "meetings/log_target.h"

// A false alarm once these coroutines are inlined into each other, turned off for this file
// alone (g++ 12 rule, README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brisko {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kFirstRetry = 5s;
constexpr std::chrono::seconds kLongestRetry = 300s;

// The next meeting to end; none once all are done, or once a sign-out dropped them.
std::optional<Uuid> next_left_open(Meetings& m) {
    auto d = m.data.lock();
    if (d->left_open.empty()) return std::nullopt;
    return d->left_open.front();
}

void done_with(Meetings& m, const Uuid& meeting) { std::erase(m.data.lock()->left_open, meeting); }

asio::awaitable<std::expected<nlohmann::json, ApiError>> end_call(std::shared_ptr<Meetings> m,
                                                                  Uuid meeting,
                                                                  SignInMark sign_in) {
    auto org = co_await fetch_org_id(m);
    if (!org) co_return std::unexpected(org.error());
    // Asked again after the lookup: a sign-out meanwhile means the meeting is not this sign-in's
    // to end.
    if (next_left_open(*m) != meeting || signed_out_since(m->core(), sign_in)) {
        co_return std::unexpected(ApiError::refused("signed out before it was ended"));
    }
    net::HttpRequest req;
    req.method = "POST";
    req.url = org_url(m->core(), *org, "/meetings/" + meeting.to_string() + "/end");
    // The token is fetched on the way and may come after a sign-out and the next person's
    // sign-in: the call goes out only under the sign-in kept from the killed run.
    co_return co_await send_authorized(m->core_ptr(), std::move(req), sign_in);
}

}  // namespace

asio::awaitable<void> end_meetings_left_open(std::shared_ptr<Meetings> m) {
    Core& core = m->core();
    // The kept sign-in of this start, which the meetings belong to; a sign-out drops the list.
    const SignInMark sign_in = current_sign_in(core);
    std::chrono::seconds delay = kFirstRetry;
    bool refreshed = false;
    while (auto meeting = next_left_open(*m)) {
        auto ended = co_await end_call(m, *meeting, sign_in);
        if (!ended && ended.error().kind == ApiError::Kind::Transient) {
            log::write(log::Level::Debug, kMeetingsLog,
                       "couldn't reach the service to end a meeting left open; retrying",
                       {{"meeting", meeting->to_string()}, {"error", ended.error().text}});
            co_await sleep_for(core.scaled(delay));
            delay = std::min(delay * 2, kLongestRetry);
            continue;
        }
        if (!ended && ended.error().kind == ApiError::Kind::Unauthorized && !refreshed) {
            refreshed = true;
            (void)co_await refresh_session(m->core_ptr());
            continue;
        }
        if (ended) {
            log::info(kMeetingsLog, "ended a meeting an interrupted run left open",
                      {{"meeting", meeting->to_string()}});
        } else {
            log::warn(
                kMeetingsLog, "couldn't end a meeting an interrupted run left open",
                {{"meeting", meeting->to_string()}, {"error", api_error_display(ended.error())}});
        }
        done_with(*m, *meeting);
        delay = kFirstRetry;
        refreshed = false;
    }
}

}  // namespace brisko
