// The service client's pure half: reading answers and building URLs.
#include "meetings/api.h"

#include "base/json.h"
#include "core/core.h"

namespace brisko {

std::string api_error_display(const ApiError& e) {
    // Unauthorized carries no text of its own, so it always gets the fixed phrase.
    return e.kind == ApiError::Kind::Unauthorized ? "the sign-in expired" : e.text;
}

std::string api_error_text(const nlohmann::json& body, unsigned status) {
    // A `detail` that is not a string is passed over for `title`. For example, {"detail": 3,
    // "title": "Gone"} with status 410 gives "Gone".
    if (auto detail = string_member(body, "detail")) return *detail;
    if (auto title = string_member(body, "title")) return *title;
    return "HTTP " + std::to_string(status);
}

std::expected<nlohmann::json, ApiError> sort_answer(unsigned status, std::string_view body) {
    // Empty or not JSON counts as null. A key given twice makes the whole answer unreadable
    // rather than letting either copy win.
    nlohmann::json value = parse_json_strict(body).value_or(nullptr);
    // The body is parsed before the status is checked, so error answers can also supply their
    // text. A 2xx answer succeeds even when the value is null.
    if (status >= 200 && status <= 299) return value;
    if (status == 401) return std::unexpected(ApiError::unauthorized());
    const std::string text = api_error_text(value, status);
    // 401 has already been handled above. For example, 503 or 429 is Transient, 409 is Conflict,
    // and 404, 3xx or 1xx fall through to Refused.
    if (status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599)) {
        return std::unexpected(ApiError::transient(text));
    }
    if (status == 409) return std::unexpected(ApiError::conflict(text));
    return std::unexpected(ApiError::refused(text));
}

std::string org_url(const Core& core, const Uuid& org, std::string_view path) {
    // The path is appended as given, so callers include its leading slash.
    return core.config.api_url + "/v1/orgs/" + org.to_string() + std::string(path);
}

net::HttpRequest json_request(std::string method, std::string url, const nlohmann::json& body) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump_compact(body);
    return req;
}

std::expected<SttSession, std::string> read_stt_session(const nlohmann::json& answer) {
    SttSession s;
    // The fields are checked in order, so only the first missing one is named. `config` stays null
    // unless the member is present.
    if (answer.is_object()) {
        auto provider = string_member(answer, "provider");
        auto ws_url = string_member(answer, "ws_url");
        auto api_key = string_member(answer, "api_key");
        auto model = string_member(answer, "model");
        if (!provider) return std::unexpected("the speech-to-text session has no provider");
        if (!ws_url) return std::unexpected("the speech-to-text session has no ws_url");
        if (!api_key) return std::unexpected("the speech-to-text session has no api_key");
        if (!model) return std::unexpected("the speech-to-text session has no model");
        s = {*provider, *ws_url, *api_key, *model, nullptr};
        if (const auto* config = json_member(answer, "config")) s.config = *config;
        return s;
    }
    // Any other length, such as 3 or 6, falls through to "not a speech-to-text session". A fifth
    // element is taken as `config` whatever its type.
    if (answer.is_array() && (answer.size() == 4 || answer.size() == 5)) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (!answer[i].is_string()) {
                return std::unexpected("the speech-to-text session's element " + std::to_string(i) +
                                       " is not a string");
            }
        }
        s = {answer[0].get<std::string>(), answer[1].get<std::string>(),
             answer[2].get<std::string>(), answer[3].get<std::string>(),
             answer.size() == 5 ? answer[4] : nlohmann::json(nullptr)};
        return s;
    }
    return std::unexpected("the answer is not a speech-to-text session");
}

std::optional<Uuid> read_meeting_id(const nlohmann::json& answer) {
    auto id = string_member(answer, "id");
    // A missing or non-string `id` and text that does not parse as a UUID both give nullopt.
    return id ? Uuid::parse(*id) : std::nullopt;
}

}  // namespace brisko
