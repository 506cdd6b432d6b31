// The settings update, the settings loader and the two settings commands.
#include "meetings/tasks.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/sign_in_state.h"
#include "base/text.h"
#include "core/async.h"
#include "core/log.h"
#include "meetings/api.h"
#include "meetings/settings.h"

// A false alarm once these coroutines are inlined into each other, turned off for this file
// alone (g++ 12 rule, README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLogTarget = "brisko_desktop_lib::meetings";
constexpr std::chrono::seconds kSignedOutCheck = 5s;
constexpr std::chrono::seconds kReload = 600s;
// Waits after loads that failed in a row (the sign-in or the network not ready yet at start-up);
// past the last one, the reload's.
constexpr std::array<std::chrono::seconds, 4> kRetryWaits = {5s, 15s, 30s, 60s};

asio::awaitable<std::expected<MeetingSettings, ApiError>> settings_call(
    std::shared_ptr<Meetings> m, Uuid org, std::optional<nlohmann::json> patch) {
    const std::string url = org_url(m->core(), org, "/settings/meetings");
    net::HttpRequest req;
    if (patch) {
        req = json_request("PUT", url, nlohmann::json{{"person", std::move(*patch)}});
    } else {
        req.url = url;
    }
    // A malformed answer is never an error: each member falls back on its own.
    auto answer = co_await send_authorized_text(m->core_ptr(), std::move(req));
    if (!answer) co_return std::unexpected(answer.error());
    co_return read_meeting_settings(read_settings_answer(*answer));
}

asio::awaitable<std::expected<MeetingSettings, ApiError>> load_settings(
    std::shared_ptr<Meetings> m) {
    auto org = co_await fetch_org_id(m);
    if (!org) co_return std::unexpected(org.error());
    co_return co_await settings_call(m, *org, std::nullopt);
}

}  // namespace

asio::awaitable<std::expected<MeetingState, std::string>> update_meeting_settings(
    std::shared_ptr<Meetings> m, nlohmann::json patch) {
    auto org = co_await fetch_org_id(m);
    if (!org) co_return std::unexpected(api_error_display(org.error()));
    auto settings = co_await settings_call(m, *org, std::move(patch));
    if (!settings) co_return std::unexpected(api_error_display(settings.error()));
    m->data.lock()->settings = std::move(*settings);
    emit_meeting_changed(*m);
    co_return meeting_snapshot(*m);
}

namespace {

// Waits `d`, or less when the person signs in meanwhile.
asio::awaitable<void> wait_or_sign_in(Core& core, std::chrono::seconds d) {
    co_await on_own_strand([&core, d]() -> asio::awaitable<void> {
        co_await (sleep_for(core.scaled(d)) || sign_in_state(core).signed_in.wait());
    });
}

}  // namespace

asio::awaitable<void> load_meeting_settings(std::shared_ptr<Meetings> m) {
    Core& core = m->core();
    std::size_t failures = 0;  // loads failed in a row
    while (true) {
        // Taken first: a sign-out from here on shows, and a load begun before it is not kept.
        const SignInMark mark = current_sign_in(core);
        if (!has_session(core)) {
            failures = 0;
            co_await wait_or_sign_in(core, kSignedOutCheck);
            continue;
        }
        auto settings = co_await load_settings(m);
        std::chrono::seconds wait = kReload;
        if (settings) {
            failures = 0;
            {
                auto data = m->data.lock();
                // A sign-out counts itself before it resets the settings under this lock: what
                // it left stays, and the next sign-in loads anew.
                if (signed_out_since(core, mark)) continue;
                data->settings = std::move(*settings);
            }
            emit_meeting_changed(*m);
        } else {
            // Failed for the sign-out meanwhile: nothing to tell, nothing to retry.
            if (signed_out_since(core, mark)) continue;
            if (failures < kRetryWaits.size()) wait = kRetryWaits[failures];
            ++failures;
            log::info(
                kLogTarget, "couldn't load meeting settings",
                {{"error", api_error_display(settings.error())}, {"retry_in_secs", wait.count()}});
        }
        co_await wait_or_sign_in(core, wait);
    }
}

SyncAwaitable<std::expected<MeetingState, std::string>> Meetings::meeting_set_language(
    std::optional<std::string> language) {
    // Blank counts as no language; anything else goes as it was given, untrimmed.
    nlohmann::json value = nullptr;
    if (language && !text::trim(*language).empty()) value = *language;
    return update_meeting_settings(shared_from_this(), nlohmann::json{{"language", value}});
}

SyncAwaitable<std::expected<MeetingState, std::string>> Meetings::meeting_set_auto_offer(bool on) {
    return update_meeting_settings(shared_from_this(), nlohmann::json{{"auto_offer", on}});
}

}  // namespace brisko
