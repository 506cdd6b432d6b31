// The settings update, the settings loader and the two settings commands.
#include "meetings/tasks.h"

#include <boost/asio/use_awaitable.hpp>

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
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kSignedOutCheck = 5s;
constexpr std::chrono::seconds kReload = 600s;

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

asio::awaitable<void> load_meeting_settings(std::shared_ptr<Meetings> m) {
    Core& core = m->core();
    while (true) {
        if (!has_session(core)) {
            co_await sleep_for(core.scaled(kSignedOutCheck));
            continue;
        }
        auto org = co_await fetch_org_id(m);
        if (!org) {
            co_await sleep_for(core.scaled(kReload));
            continue;
        }
        auto settings = co_await settings_call(m, *org, std::nullopt);
        if (settings) {
            m->data.lock()->settings = std::move(*settings);
            emit_meeting_changed(*m);
        } else {
            log::write(log::Level::Debug, "brisko_desktop_lib::meetings",
                       "couldn't load meeting settings",
                       {{"error", api_error_display(settings.error())}});
        }
        co_await sleep_for(core.scaled(kReload));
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
