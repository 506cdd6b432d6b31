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

// Each request's timeout is the value scaled_limit derives from this.
constexpr std::chrono::seconds kCallLimit = 90s;
// The meetings answers are small records; anything near this is not one of them.
constexpr std::size_t kAnswerLimit = 1024 * 1024;

}  // namespace

namespace {

// Token failures and transport failures both become Transient. Any HTTP status, 401 included, is
// handed back unsorted, so each caller decides how to read it.
asio::awaitable<std::expected<net::HttpResponse, ApiError>> send_with_token(
    std::shared_ptr<Core> core, net::HttpRequest request, std::optional<SignInMark> sign_in) {
    auto token = co_await current_access_token(core);
    if (!token) co_return std::unexpected(ApiError::transient(auth_error_text(token.error())));
    // Checked after the token is in hand: a token of the next sign-in can only have come after
    // the sign-out that changed the count.
    if (sign_in && signed_out_since(*core, *sign_in))
        co_return std::unexpected(ApiError::refused(kSignedOutText));
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.timeout = scaled_limit(*core, kCallLimit);
    request.max_body = kAnswerLimit;
    auto answer = co_await core->http->send(std::move(request));
    if (!answer) co_return std::unexpected(ApiError::transient(answer.error()));
    co_return std::move(*answer);
}

}  // namespace

SignInMark current_sign_in(const Core& core) {
    // The mark is the sign-out count itself, so a single sign-out after the mark was taken makes
    // the two differ.
    return core.sign_outs.load(std::memory_order_acquire);
}

bool signed_out_since(const Core& core, SignInMark mark) { return current_sign_in(core) != mark; }

asio::awaitable<std::expected<nlohmann::json, ApiError>> send_authorized(
    std::shared_ptr<Core> core, net::HttpRequest request, std::optional<SignInMark> sign_in) {
    auto answer = co_await send_with_token(std::move(core), std::move(request), sign_in);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Errors from sending pass through unchanged; a response is sorted into JSON or an error kind
    // by status.
    co_return sort_answer(answer->status, answer->body);
}

asio::awaitable<std::expected<std::string, ApiError>> send_authorized_text(
    std::shared_ptr<Core> core, net::HttpRequest request) {
    auto answer = co_await send_with_token(std::move(core), std::move(request), std::nullopt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // A 2xx body comes back as raw text, never parsed. Any other status takes the error kind and
    // text that sort_answer gives it.
    if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
    auto failed = sort_answer(answer->status, answer->body);
    co_return std::unexpected(failed ? ApiError::refused("HTTP " + std::to_string(answer->status))
                                     : std::move(failed.error()));
}

asio::awaitable<std::expected<Uuid, ApiError>> fetch_org_id(std::shared_ptr<Meetings> m) {
    // The lock is held only while the kept id is copied, so no network call happens under it.
    if (auto kept = m->data.lock()->org_id) co_return *kept;
    net::HttpRequest req;
    req.url = m->core().config.api_url + "/v1/me";
    auto me = co_await send_authorized(m->core_ptr(), std::move(req));
    if (!me) co_return std::unexpected(me.error());
    // A missing `organisation`, an `id` that is not a string, or text that does not parse as a
    // UUID all end as Refused "no organisation".
    auto id = string_member(json_member(*me, "organisation"), "id");
    auto org = id ? Uuid::parse(*id) : std::nullopt;
    if (!org) co_return std::unexpected(ApiError::refused("no organisation"));
    // The id is stored only after a successful parse, so failures are asked again on the next
    // call.
    m->data.lock()->org_id = *org;
    co_return *org;
}

asio::awaitable<std::expected<std::optional<SttSession>, ApiError>> create_stt_session(
    std::shared_ptr<Core> core, Uuid org, Uuid meeting, std::string stream,
    std::optional<SignInMark> sign_in) {
    auto req = json_request(
        "POST", org_url(*core, org, "/meetings/" + meeting.to_string() + "/stt-session"),
        nlohmann::json{{"stream", stream}});
    auto answer = co_await send_authorized(core, std::move(req), sign_in);
    if (!answer) {
        // A 409 means the service has no session for this stream: this is success with nothing in
        // it. All other errors pass through.
        if (answer.error().kind == ApiError::Kind::Conflict) co_return std::nullopt;
        co_return std::unexpected(answer.error());
    }
    auto session = read_stt_session(*answer);
    // A 2xx answer in the wrong shape becomes Refused, carrying the reader's text.
    if (!session) co_return std::unexpected(ApiError::refused(session.error()));
    co_return std::optional<SttSession>(std::move(*session));
}

asio::awaitable<std::expected<nlohmann::json, ApiError>> delete_meeting(
    std::shared_ptr<Core> core, Uuid org, Uuid meeting, std::optional<SignInMark> sign_in) {
    net::HttpRequest req;
    req.method = "DELETE";
    req.url = org_url(*core, org, "/meetings/" + meeting.to_string());
    // The request has no body; a 2xx answer with an empty body sorts to null JSON.
    co_return co_await send_authorized(core, std::move(req), sign_in);
}

}  // namespace brisko
