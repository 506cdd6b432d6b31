// The meeting notes' client of the service: every call carries the person's bearer token, has
// one time limit and sorts the answer into success or one of four kinds of failure. It never
// retries and never refreshes a token after a 401; callers decide what each kind means.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/types.h"
#include "net/http_client.h"

namespace brisko {

struct Core;
class Meetings;

struct ApiError {
    enum class Kind { Transient, Unauthorized, Conflict, Refused };
    Kind kind = Kind::Refused;
    std::string text;  // empty for Unauthorized

    static ApiError transient(std::string t) { return {Kind::Transient, std::move(t)}; }
    static ApiError unauthorized() { return {Kind::Unauthorized, {}}; }
    static ApiError conflict(std::string t) { return {Kind::Conflict, std::move(t)}; }
    static ApiError refused(std::string t) { return {Kind::Refused, std::move(t)}; }
};

// What the person reads: "the sign-in expired" for Unauthorized, else the error's own text.
std::string api_error_display(const ApiError& e);
// The answer's `detail` when it is a string, else its `title`, else "HTTP {status}".
std::string api_error_text(const nlohmann::json& body, unsigned status);
// Sorts an answer: 2xx the JSON body (null when empty or not JSON); else the error.
std::expected<nlohmann::json, ApiError> sort_answer(unsigned status, std::string_view body);

// {api}/v1/orgs/{org}{path}, the ids in lower-case hyphenated form.
std::string org_url(const Core& core, const Uuid& org, std::string_view path);

// The sign-in a call belongs to: Core's count of sign-outs when its work began. A call for a
// sign-in that has ended is never sent.
using SignInMark = std::uint64_t;
SignInMark current_sign_in(const Core& core);
bool signed_out_since(const Core& core, SignInMark mark);
// The error of a call that was not sent because its sign-in has ended.
inline constexpr const char* kSignedOutText = "signed out";

// Adds the bearer token, the time limit and the answer size limit, sends and sorts. With a
// sign-in given, the call goes out only while that sign-in lasts (checked once the token is in
// hand); otherwise it is `Refused` with kSignedOutText.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> send_authorized(
    std::shared_ptr<Core> core, net::HttpRequest request,
    std::optional<SignInMark> sign_in = std::nullopt);
// As send_authorized, but a 2xx answer comes back as its body's text, for answers read member by
// member.
boost::asio::awaitable<std::expected<std::string, ApiError>> send_authorized_text(
    std::shared_ptr<Core> core, net::HttpRequest request);

// A request with a JSON body.
net::HttpRequest json_request(std::string method, std::string url, const nlohmann::json& body);

// The person's organisation, asked of the service once and then kept until sign-out.
boost::asio::awaitable<std::expected<Uuid, ApiError>> fetch_org_id(std::shared_ptr<Meetings> m);

struct SttSession {
    std::string provider;
    std::string ws_url;
    std::string api_key;  // kept in memory only, for the life of the stream
    std::string model;
    nlohmann::json config;  // null when the answer has none
};

// Strict: an object with the four texts (`config` any value or absent), or an array of four or
// five elements in that order.
std::expected<SttSession, std::string> read_stt_session(const nlohmann::json& answer);

// The new meeting's `id` from the answer to its creation; nullopt when it is not a UUID string.
std::optional<Uuid> read_meeting_id(const nlohmann::json& answer);

// The speech-to-text session of one stream ("me" or "them"); none when the service has none
// for it (409).
boost::asio::awaitable<std::expected<std::optional<SttSession>, ApiError>> create_stt_session(
    std::shared_ptr<Core> core, Uuid org, Uuid meeting, std::string stream,
    std::optional<SignInMark> sign_in = std::nullopt);

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> delete_meeting(
    std::shared_ptr<Core> core, Uuid org, Uuid meeting,
    std::optional<SignInMark> sign_in = std::nullopt);

}  // namespace brisko
