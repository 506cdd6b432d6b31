// The service client's network half.
#include "meetings/api.h"

#include "auth/session.h"
#include "base/json.h"
#include "core/async.h"
#include "core/core.h"
#include "meetings/meetings.h"

namespace brisko {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kCallLimit = 90s;
// The meetings answers are small records; anything near this is not one of them.
constexpr std::size_t kAnswerLimit = 1024 * 1024;

}  // namespace

asio::awaitable<std::expected<nlohmann::json, ApiError>> send_authorized(std::shared_ptr<Core> core,
                                                                         net::HttpRequest request) {
    auto token = co_await current_access_token(core);
    if (!token) co_return std::unexpected(ApiError::transient(auth_error_text(token.error())));
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.timeout = scaled_limit(*core, kCallLimit);
    request.max_body = kAnswerLimit;
    auto answer = co_await core->http->send(std::move(request));
    if (!answer) co_return std::unexpected(ApiError::transient(answer.error()));
    co_return sort_answer(answer->status, answer->body);
}

asio::awaitable<std::expected<Uuid, ApiError>> fetch_org_id(std::shared_ptr<Meetings> m) {
    if (auto kept = m->data.lock()->org_id) co_return *kept;
    net::HttpRequest req;
    req.url = m->core().config.api_url + "/v1/me";
    auto me = co_await send_authorized(m->core_ptr(), std::move(req));
    if (!me) co_return std::unexpected(me.error());
    auto id = string_member(json_member(*me, "organisation"), "id");
    auto org = id ? Uuid::parse(*id) : std::nullopt;
    if (!org) co_return std::unexpected(ApiError::refused("no organisation"));
    m->data.lock()->org_id = *org;
    co_return *org;
}

asio::awaitable<std::expected<std::optional<SttSession>, ApiError>> create_stt_session(
    std::shared_ptr<Core> core, Uuid org, Uuid meeting, std::string stream) {
    auto req = json_request(
        "POST", org_url(*core, org, "/meetings/" + meeting.to_string() + "/stt-session"),
        nlohmann::json{{"stream", stream}});
    auto answer = co_await send_authorized(core, std::move(req));
    if (!answer) {
        if (answer.error().kind == ApiError::Kind::Conflict) co_return std::nullopt;
        co_return std::unexpected(answer.error());
    }
    auto session = read_stt_session(*answer);
    if (!session) co_return std::unexpected(ApiError::refused(session.error()));
    co_return std::optional<SttSession>(std::move(*session));
}

asio::awaitable<std::expected<nlohmann::json, ApiError>> delete_meeting(std::shared_ptr<Core> core,
                                                                        Uuid org, Uuid meeting) {
    net::HttpRequest req;
    req.method = "DELETE";
    req.url = org_url(*core, org, "/meetings/" + meeting.to_string());
    co_return co_await send_authorized(core, std::move(req));
}

}  // namespace brisko
